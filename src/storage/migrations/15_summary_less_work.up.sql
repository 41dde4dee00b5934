-- Version 15: the summary computations do less work per ping.
--
--  * nalu.summary_sweep orders its read by a number given to each window
--    instead of by the cluster and instance ids: the sort of the pings of
--    all windows compared two strings under the database's collation for
--    every pair, an integer now.
--  * nalu.summary_scan collects its checkpoints as rows of
--    nalu.summary_checkpoints, one assignment each instead of ten array
--    elements, and checks whether a batch is full only where it grows
--    instead of at every ping. The row is cast to the table's type in the
--    assignment itself: assigned as an anonymous record it was converted
--    through its text form, every timestamp printed and parsed again.
--  * nalu.update_summary_incremental no longer looks up every changed
--    instance's checkpoint when it takes the notes: nalu.summary_sweep finds
--    each window's own, and only the instances it leaves to
--    nalu.summary_rescan (usually none) need theirs.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

-- As in version 14, with the checkpoints collected as rows and written by
-- one INSERT per batch of at most 10000.
CREATE OR REPLACE FUNCTION nalu.summary_scan(p_features bigint[], p_costs bigint[],
                                  p_token_duration interval, p_idle_duration interval,
                                  OUT r_instances bigint, OUT r_pings bigint)
    LANGUAGE plpgsql
AS $$
DECLARE
    k_batch CONSTANT integer := 10000;
    k_every CONSTANT integer := 25;  -- pings between two periodic checkpoints

    c_cluster varchar;
    c_instance varchar;
    c_time timestamptz;
    c_mask bigint;

    v_have boolean := false;       -- an instance is being read
    v_started boolean := false;    -- it has an open session
    v_cluster varchar;
    v_instance varchar;
    v_saved timestamptz;           -- position of its newest stored checkpoint
    v_session_start timestamptz;
    v_interval_start timestamptz;
    v_interval_end timestamptz;
    v_last timestamptz;
    v_features bigint := 0;
    v_costs bigint := 0;
    v_pings integer := 0;          -- pings since the last periodic checkpoint
    v_pos timestamptz;             -- time of the last ping read
    v_close bigint;

    v_token interval;
    v_idle interval;
    v_entries integer := array_length(p_features, 1);

    v_rows integer := 0;
    o_cluster varchar[] := '{}';
    o_instance varchar[] := '{}';
    o_features bigint[] := '{}';
    o_costs bigint[] := '{}';
    o_start timestamptz[] := '{}';
    o_duration interval[] := '{}';

    v_points integer := 0;
    k_rows nalu.summary_checkpoints[] := '{}';
BEGIN
    r_instances := 0;
    r_pings := 0;  -- counted per stretch between checkpoints
    -- The durations as plain microsecond spans, so that "t > limit" equals
    -- "t - start > duration" for any duration.
    v_token := ((extract(year FROM p_token_duration) * 360
                 + extract(month FROM p_token_duration) * 30
                 + extract(day FROM p_token_duration)) * 86400
                + extract(epoch FROM p_token_duration - date_trunc('day', p_token_duration)))
               * interval '1 second';
    v_idle := ((extract(year FROM p_idle_duration) * 360
                + extract(month FROM p_idle_duration) * 30
                + extract(day FROM p_idle_duration)) * 86400
               + extract(epoch FROM p_idle_duration - date_trunc('day', p_idle_duration)))
              * interval '1 second';

    FOR c_cluster, c_instance, c_time, c_mask IN
        SELECT cluster_id, app_instance_id, time, feature_mask
        FROM nalu.session_features
        ORDER BY cluster_id, app_instance_id, time, id
    LOOP
        IF NOT v_have OR c_instance <> v_instance OR c_cluster <> v_cluster THEN
            -- The previous instance ends: its open session is written, and
            -- its state unless a checkpoint holds it already.
            IF v_started THEN
                v_close := v_costs;
                FOR i IN 1 .. v_entries LOOP
                    IF (v_features & p_features[i]) > 0 THEN
                        v_close := v_close + p_costs[i];
                    END IF;
                END LOOP;
                v_rows := v_rows + 1;
                o_cluster[v_rows] := v_cluster;
                o_instance[v_rows] := v_instance;
                o_features[v_rows] := v_features;
                o_costs[v_rows] := v_close;
                o_start[v_rows] := v_session_start;
                o_duration[v_rows] := v_last - v_session_start;
                IF v_pos IS DISTINCT FROM v_saved THEN
                    v_points := v_points + 1;
                    k_rows[v_points] := ROW(v_cluster, v_instance, v_pos, false, v_session_start,
                                            v_interval_start, v_last, v_features, v_costs, v_pings)::nalu.summary_checkpoints;
                END IF;
                IF v_rows >= k_batch THEN
                    PERFORM nalu.summary_insert_sessions(o_cluster, o_instance, o_features, o_costs,
                                                         o_start, o_duration);
                    v_rows := 0;
                    o_cluster := '{}'; o_instance := '{}'; o_features := '{}'; o_costs := '{}';
                    o_start := '{}'; o_duration := '{}';
                END IF;
                IF v_points >= k_batch THEN
                    INSERT INTO nalu.summary_checkpoints SELECT * FROM unnest(k_rows);
                    v_points := 0;
                    k_rows := '{}';
                END IF;
            END IF;

            v_have := true;
            v_cluster := c_cluster;
            v_instance := c_instance;
            v_started := false;
            v_saved := NULL;
            v_pos := NULL;
            r_pings := r_pings + v_pings;
            v_pings := 0;
            r_instances := r_instances + 1;
        END IF;

        IF v_pings >= k_every AND c_time > v_pos THEN
            v_points := v_points + 1;
            k_rows[v_points] := ROW(v_cluster, v_instance, v_pos, true, v_session_start,
                                    v_interval_start, v_last, v_features, v_costs, 0)::nalu.summary_checkpoints;
            r_pings := r_pings + v_pings;
            v_pings := 0;
            v_saved := v_pos;
            IF v_points >= k_batch THEN
                INSERT INTO nalu.summary_checkpoints SELECT * FROM unnest(k_rows);
                v_points := 0;
                k_rows := '{}';
            END IF;
        END IF;

        IF NOT v_started OR c_time > v_last + v_idle THEN
            IF v_started THEN
                v_close := v_costs;
                FOR i IN 1 .. v_entries LOOP
                    IF (v_features & p_features[i]) > 0 THEN
                        v_close := v_close + p_costs[i];
                    END IF;
                END LOOP;
                v_rows := v_rows + 1;
                o_cluster[v_rows] := v_cluster;
                o_instance[v_rows] := v_instance;
                o_features[v_rows] := v_features;
                o_costs[v_rows] := v_close;
                o_start[v_rows] := v_session_start;
                o_duration[v_rows] := v_last - v_session_start;
                IF v_rows >= k_batch THEN
                    PERFORM nalu.summary_insert_sessions(o_cluster, o_instance, o_features, o_costs,
                                                         o_start, o_duration);
                    v_rows := 0;
                    o_cluster := '{}'; o_instance := '{}'; o_features := '{}'; o_costs := '{}';
                    o_start := '{}'; o_duration := '{}';
                END IF;
            END IF;
            v_started := true;
            v_session_start := c_time;
            v_interval_start := c_time;
            v_interval_end := c_time + v_token;
            v_last := c_time;
            v_features := c_mask;
            v_costs := 0;
        ELSIF c_time > v_interval_end THEN
            v_features := v_features | c_mask;
            FOR i IN 1 .. v_entries LOOP
                IF (v_features & p_features[i]) > 0 THEN
                    v_costs := v_costs + p_costs[i];
                END IF;
            END LOOP;
            v_interval_start := v_interval_start + p_token_duration;
            v_interval_end := v_interval_start + v_token;
            v_last := v_interval_start + p_token_duration;
            v_features := c_mask;
        ELSE
            v_last := c_time;
            v_features := v_features | c_mask;
        END IF;
        v_pos := c_time;
        v_pings := v_pings + 1;
    END LOOP;
    r_pings := r_pings + v_pings;

    -- The last instance ends (as in the loop above).
    IF v_started THEN
        v_close := v_costs;
        FOR i IN 1 .. v_entries LOOP
            IF (v_features & p_features[i]) > 0 THEN
                v_close := v_close + p_costs[i];
            END IF;
        END LOOP;
        v_rows := v_rows + 1;
        o_cluster[v_rows] := v_cluster;
        o_instance[v_rows] := v_instance;
        o_features[v_rows] := v_features;
        o_costs[v_rows] := v_close;
        o_start[v_rows] := v_session_start;
        o_duration[v_rows] := v_last - v_session_start;
        IF v_pos IS DISTINCT FROM v_saved THEN
            v_points := v_points + 1;
            k_rows[v_points] := ROW(v_cluster, v_instance, v_pos, false, v_session_start,
                                    v_interval_start, v_last, v_features, v_costs, v_pings)::nalu.summary_checkpoints;
        END IF;
    END IF;

    PERFORM nalu.summary_insert_sessions(o_cluster, o_instance, o_features, o_costs, o_start,
                                         o_duration);
    INSERT INTO nalu.summary_checkpoints SELECT * FROM unnest(k_rows);
END;
$$;
ALTER FUNCTION nalu.summary_scan(bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

-- As in version 14; the windows are numbered in (cluster, instance, seq)
-- order and the rows sorted by that number.
CREATE OR REPLACE FUNCTION nalu.summary_sweep(p_features bigint[], p_costs bigint[],
                                   p_token_duration interval, p_idle_duration interval,
                                   OUT r_instances bigint, OUT r_pings bigint)
    LANGUAGE plpgsql
    SET jit = off
    SET enable_hashjoin = off
    SET enable_mergejoin = off
    SET work_mem = '64MB'
AS $$
DECLARE
    k_batch CONSTANT integer := 10000;
    k_every CONSTANT integer := 25;  -- pings between two periodic checkpoints

    e record;
    v_token interval;
    v_idle interval;
    v_reach interval;
    v_entries integer := array_length(p_features, 1);

    w_cluster varchar;             -- the window being read
    w_instance varchar;
    w_seq bigint;
    w_since timestamptz;
    w_until timestamptz;
    w_bound timestamptz;
    w_kpos timestamptz;
    w_kperiodic boolean;
    w_done boolean;                -- it met the stored state
    i_failed boolean := false;     -- the instance goes to nalu.summary_rescan
    i_pings bigint := 0;
    c_session timestamptz;         -- session that earlier windows gave tokens, and how many
    c_delta bigint := 0;
    v_mark timestamptz;            -- latest stored session start read

    v_started boolean;
    v_resumed timestamptz;
    v_saved timestamptz;
    v_joined timestamptz;
    v_session_start timestamptz;
    v_interval_start timestamptz;
    v_interval_end timestamptz;
    v_last timestamptz;
    v_features bigint;
    v_costs bigint;
    v_pings integer;
    v_pos timestamptz;
    v_close bigint;

    -- Outputs, and their lengths when the current instance began.
    n_d integer := 0; m_d integer := 0;
    d_cluster varchar[] := '{}'; d_instance varchar[] := '{}';
    d_s_lo timestamptz[] := '{}'; d_s_hi timestamptz[] := '{}';
    d_c_lo timestamptz[] := '{}'; d_c_hi timestamptz[] := '{}';
    n_x integer := 0; m_x integer := 0;
    x_cluster varchar[] := '{}'; x_instance varchar[] := '{}'; x_session timestamptz[] := '{}';
    x_pos timestamptz[] := '{}'; x_delta bigint[] := '{}';
    n_u integer := 0; m_u integer := 0;
    u_cluster varchar[] := '{}'; u_instance varchar[] := '{}'; u_start timestamptz[] := '{}';
    u_features bigint[] := '{}'; u_costs bigint[] := '{}'; u_duration interval[] := '{}';
    n_o integer := 0; m_o integer := 0;
    o_cluster varchar[] := '{}'; o_instance varchar[] := '{}'; o_features bigint[] := '{}';
    o_costs bigint[] := '{}'; o_start timestamptz[] := '{}'; o_duration interval[] := '{}';
    n_k integer := 0; m_k integer := 0;
    k_cluster varchar[] := '{}'; k_instance varchar[] := '{}'; k_pos timestamptz[] := '{}';
    k_periodic boolean[] := '{}'; k_session_start timestamptz[] := '{}';
    k_interval_start timestamptz[] := '{}'; k_last timestamptz[] := '{}';
    k_features bigint[] := '{}'; k_costs bigint[] := '{}'; k_pings integer[] := '{}';
    n_n integer := 0;
    n_cluster varchar[] := '{}'; n_instance varchar[] := '{}';
BEGIN
    r_instances := 0;
    r_pings := 0;
    -- As in nalu.summary_scan.
    v_token := ((extract(year FROM p_token_duration) * 360
                 + extract(month FROM p_token_duration) * 30
                 + extract(day FROM p_token_duration)) * 86400
                + extract(epoch FROM p_token_duration - date_trunc('day', p_token_duration)))
               * interval '1 second';
    v_idle := ((extract(year FROM p_idle_duration) * 360
                + extract(month FROM p_idle_duration) * 30
                + extract(day FROM p_idle_duration)) * 86400
               + extract(epoch FROM p_idle_duration - date_trunc('day', p_idle_duration)))
              * interval '1 second';
    v_reach := v_token + v_idle;

    -- The loop body handles a row of the next window (or the end, e IS
    -- NULL) by first finishing the window before it. Rows are ordered by
    -- time; at one time the stored session start comes first, then the
    -- pings by id, then the stored checkpoint (the state after them all).
    FOR e IN
        WITH ranges AS MATERIALIZED (
            SELECT p.cluster_id, p.app_instance_id, u.since, u.until,
                   coalesce((SELECT c.pos_time FROM nalu.summary_checkpoints c
                             WHERE c.cluster_id = p.cluster_id
                               AND c.app_instance_id = p.app_instance_id AND c.pos_time < u.since
                             ORDER BY c.pos_time DESC LIMIT 1), '-infinity') AS from_pos,
                   coalesce((SELECT c.pos_time FROM nalu.summary_checkpoints c
                             WHERE c.cluster_id = p.cluster_id
                               AND c.app_instance_id = p.app_instance_id
                               AND c.pos_time >= u.until + v_reach
                             ORDER BY c.pos_time LIMIT 1), 'infinity') AS bound
            FROM nalu.summary_pending p,
                 unnest(p.change_since, p.change_until) AS u(since, until)
        ), reached AS (
            SELECT r.*, max(r.bound) OVER (PARTITION BY r.cluster_id, r.app_instance_id
                                           ORDER BY r.from_pos, r.since
                                           ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)
                            AS before
            FROM ranges r
        ), grouped AS (
            SELECT r.*, count(*) FILTER (WHERE r.before IS NULL OR r.from_pos >= r.before)
                            OVER (PARTITION BY r.cluster_id, r.app_instance_id
                                  ORDER BY r.from_pos, r.since ROWS UNBOUNDED PRECEDING) AS seq
            FROM reached r
        ), windows AS (
            SELECT cluster_id, app_instance_id, seq, min(from_pos) AS from_pos,
                   min(since) AS since, max(until) AS until, max(bound) AS bound
            FROM grouped
            GROUP BY cluster_id, app_instance_id, seq
        ), numbered AS (
            SELECT w.*, row_number() OVER (ORDER BY w.cluster_id, w.app_instance_id, w.seq) AS ord
            FROM windows w
        )
        SELECT w.ord, w.cluster_id, w.app_instance_id, w.seq, w.since, w.until, w.bound,
               k.pos_time AS k_pos, k.periodic AS k_periodic, k.session_start AS k_session_start,
               k.interval_start AS k_interval_start, k.last_time AS k_last,
               k.features AS k_features, k.costs AS k_costs, k.pings AS k_pings,
               x.kind, x.t, x.id, x.mask, x.s_session_start, x.s_interval_start, x.s_last,
               x.s_features, x.s_costs
        FROM numbered w
        LEFT JOIN LATERAL (
            SELECT * FROM nalu.summary_checkpoints c
            WHERE c.cluster_id = w.cluster_id AND c.app_instance_id = w.app_instance_id
              AND c.pos_time = w.from_pos) k ON true
        LEFT JOIN LATERAL (
            SELECT 0 AS kind, f.time AS t, f.id, f.feature_mask AS mask,
                   NULL::timestamptz AS s_session_start, NULL::timestamptz AS s_interval_start,
                   NULL::timestamptz AS s_last, NULL::bigint AS s_features, NULL::bigint AS s_costs
            FROM nalu.session_features f
            WHERE f.cluster_id = w.cluster_id AND f.app_instance_id = w.app_instance_id
              AND f.time > w.from_pos AND f.time <= w.bound
            UNION ALL
            SELECT 1, c.pos_time, 0, 0, c.session_start, c.interval_start, c.last_time,
                   c.features, c.costs
            FROM nalu.summary_checkpoints c
            WHERE c.cluster_id = w.cluster_id AND c.app_instance_id = w.app_instance_id
              AND c.pos_time >= w.until AND c.pos_time <= w.bound
            UNION ALL
            SELECT -1, s.start_time, 0, 0, NULL, NULL, NULL, NULL, NULL
            FROM nalu.summary s
            WHERE s.cluster_id = w.cluster_id AND s.app_instance_id = w.app_instance_id
              AND s.start_time > w.until AND s.start_time <= w.bound
        ) x ON true
        UNION ALL
        SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
               NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL
        ORDER BY 1 NULLS LAST, 17, 16, 18
    LOOP
        IF w_seq IS NOT NULL AND (e.cluster_id IS NULL OR e.seq <> w_seq
                                  OR e.app_instance_id <> w_instance
                                  OR e.cluster_id <> w_cluster) THEN
            -- The window before ends.
            IF i_failed THEN
                NULL;
            ELSIF v_joined IS NOT NULL THEN
                -- Met the stored state at v_joined: what lies between the
                -- resumed session and the one open there, and the
                -- checkpoints from the earliest change to v_joined, were
                -- computed anew; a session met at a checkpoint goes on as
                -- stored, with the tokens the changes added or took away.
                n_d := n_d + 1;
                d_cluster[n_d] := w_cluster;
                d_instance[n_d] := w_instance;
                d_s_lo[n_d] := coalesce(v_resumed, '-infinity');
                d_s_hi[n_d] := CASE WHEN v_started THEN v_session_start ELSE v_joined END;
                d_c_lo[n_d] := w_since;
                d_c_hi[n_d] := v_joined;
            ELSIF w_bound = 'infinity' THEN
                -- Read to the newest ping: every stored session after the
                -- resumed one goes, as do the checkpoints from the earliest
                -- change on and the resumed one unless it is periodic; the
                -- open session and the newest state are written.
                n_d := n_d + 1;
                d_cluster[n_d] := w_cluster;
                d_instance[n_d] := w_instance;
                d_s_lo[n_d] := coalesce(v_resumed, '-infinity');
                d_s_hi[n_d] := 'infinity';
                d_c_lo[n_d] := CASE WHEN w_kperiodic IS FALSE THEN w_kpos ELSE w_since END;
                d_c_hi[n_d] := 'infinity';
                IF v_started THEN
                    v_close := v_costs;
                    FOR i IN 1 .. v_entries LOOP
                        IF (v_features & p_features[i]) > 0 THEN
                            v_close := v_close + p_costs[i];
                        END IF;
                    END LOOP;
                    IF v_session_start = v_resumed THEN
                        n_u := n_u + 1;
                        u_cluster[n_u] := w_cluster;
                        u_instance[n_u] := w_instance;
                        u_start[n_u] := v_session_start;
                        u_features[n_u] := v_features;
                        u_costs[n_u] := v_close;
                        u_duration[n_u] := v_last - v_session_start;
                    ELSE
                        n_o := n_o + 1;
                        o_cluster[n_o] := w_cluster;
                        o_instance[n_o] := w_instance;
                        o_features[n_o] := v_features;
                        o_costs[n_o] := v_close;
                        o_start[n_o] := v_session_start;
                        o_duration[n_o] := v_last - v_session_start;
                    END IF;
                    IF v_pos IS DISTINCT FROM v_saved THEN
                        n_k := n_k + 1;
                        k_cluster[n_k] := w_cluster;
                        k_instance[n_k] := w_instance;
                        k_pos[n_k] := v_pos;
                        k_periodic[n_k] := false;
                        k_session_start[n_k] := v_session_start;
                        k_interval_start[n_k] := v_interval_start;
                        k_last[n_k] := v_last;
                        k_features[n_k] := v_features;
                        k_costs[n_k] := v_costs;
                        k_pings[n_k] := v_pings;
                    END IF;
                END IF;
            ELSE
                -- Not met within the window: nalu.summary_rescan reads on.
                i_failed := true;
            END IF;
        END IF;

        IF w_seq IS NOT NULL AND (e.cluster_id IS NULL OR e.app_instance_id <> w_instance
                                  OR e.cluster_id <> w_cluster) THEN
            -- The instance before ends: its outputs stay, or go when it
            -- failed.
            IF i_failed THEN
                n_d := m_d; n_x := m_x; n_u := m_u; n_o := m_o; n_k := m_k;
            ELSE
                n_n := n_n + 1;
                n_cluster[n_n] := w_cluster;
                n_instance[n_n] := w_instance;
                r_instances := r_instances + 1;
                r_pings := r_pings + i_pings;
            END IF;
            IF n_d + n_x + n_u + n_o + n_k >= k_batch
               OR (e.cluster_id IS NULL AND n_d + n_x + n_u + n_o + n_k > 0) THEN
                PERFORM nalu.summary_sweep_write(
                    d_cluster[1:n_d], d_instance[1:n_d], d_s_lo[1:n_d], d_s_hi[1:n_d],
                    d_c_lo[1:n_d], d_c_hi[1:n_d],
                    x_cluster[1:n_x], x_instance[1:n_x], x_session[1:n_x], x_pos[1:n_x],
                    x_delta[1:n_x],
                    u_cluster[1:n_u], u_instance[1:n_u], u_start[1:n_u], u_features[1:n_u],
                    u_costs[1:n_u], u_duration[1:n_u],
                    o_cluster[1:n_o], o_instance[1:n_o], o_features[1:n_o], o_costs[1:n_o],
                    o_start[1:n_o], o_duration[1:n_o],
                    k_cluster[1:n_k], k_instance[1:n_k], k_pos[1:n_k], k_periodic[1:n_k],
                    k_session_start[1:n_k], k_interval_start[1:n_k], k_last[1:n_k],
                    k_features[1:n_k], k_costs[1:n_k], k_pings[1:n_k]);
                n_d := 0; n_x := 0; n_u := 0; n_o := 0; n_k := 0;
            END IF;
            m_d := n_d; m_x := n_x; m_u := n_u; m_o := n_o; m_k := n_k;
            i_failed := false;
            i_pings := 0;
            c_session := NULL;
            c_delta := 0;
        END IF;
        EXIT WHEN e.cluster_id IS NULL;

        IF w_seq IS NULL OR e.seq <> w_seq OR e.app_instance_id <> w_instance
           OR e.cluster_id <> w_cluster THEN
            -- A window begins at its checkpoint (at the first ping without
            -- one); a session that earlier windows gave tokens has them.
            w_cluster := e.cluster_id;
            w_instance := e.app_instance_id;
            w_seq := e.seq;
            w_since := e.since;
            w_until := e.until;
            w_bound := e.bound;
            w_kpos := e.k_pos;
            w_kperiodic := e.k_periodic;
            w_done := false;
            v_joined := NULL;
            v_mark := NULL;
            v_pos := e.k_pos;
            IF e.k_pos IS NULL THEN
                v_started := false;
                v_resumed := NULL;
                v_saved := NULL;
                v_pings := 0;
            ELSE
                v_started := true;
                v_resumed := e.k_session_start;
                v_saved := CASE WHEN e.k_periodic THEN e.k_pos END;
                v_session_start := e.k_session_start;
                v_interval_start := e.k_interval_start;
                v_interval_end := e.k_interval_start + v_token;
                v_last := e.k_last;
                v_features := e.k_features;
                v_costs := e.k_costs;
                IF e.k_session_start = c_session THEN
                    v_costs := v_costs + c_delta;
                END IF;
                v_pings := e.k_pings;
            END IF;
        END IF;
        CONTINUE WHEN i_failed OR w_done OR e.kind IS NULL;

        IF e.kind = -1 THEN
            v_mark := e.t;
            CONTINUE;
        ELSIF e.kind = 1 THEN
            IF v_started AND e.s_session_start = v_session_start
               AND e.s_interval_start = v_interval_start AND e.s_last = v_last
               AND e.s_features = v_features THEN
                v_joined := e.t;
                w_done := true;
                -- The sum so far of the instance's changes to this session
                -- holds from here on (also when it came back to 0).
                IF v_costs <> e.s_costs OR (c_session = v_session_start AND c_delta <> 0) THEN
                    n_x := n_x + 1;
                    x_cluster[n_x] := w_cluster;
                    x_instance[n_x] := w_instance;
                    x_session[n_x] := v_session_start;
                    x_pos[n_x] := e.t;
                    x_delta[n_x] := v_costs - e.s_costs;
                END IF;
                c_session := v_session_start;
                c_delta := v_costs - e.s_costs;
            END IF;
            CONTINUE;
        END IF;

        IF v_pings >= k_every AND e.t > v_pos THEN
            n_k := n_k + 1;
            k_cluster[n_k] := w_cluster;
            k_instance[n_k] := w_instance;
            k_pos[n_k] := v_pos;
            k_periodic[n_k] := true;
            k_session_start[n_k] := v_session_start;
            k_interval_start[n_k] := v_interval_start;
            k_last[n_k] := v_last;
            k_features[n_k] := v_features;
            k_costs[n_k] := v_costs;
            k_pings[n_k] := 0;
            v_pings := 0;
            v_saved := v_pos;
        END IF;

        IF NOT v_started OR e.t > v_last + v_idle THEN
            IF v_started THEN
                v_close := v_costs;
                FOR i IN 1 .. v_entries LOOP
                    IF (v_features & p_features[i]) > 0 THEN
                        v_close := v_close + p_costs[i];
                    END IF;
                END LOOP;
                IF v_session_start = v_resumed THEN
                    n_u := n_u + 1;
                    u_cluster[n_u] := w_cluster;
                    u_instance[n_u] := w_instance;
                    u_start[n_u] := v_session_start;
                    u_features[n_u] := v_features;
                    u_costs[n_u] := v_close;
                    u_duration[n_u] := v_last - v_session_start;
                ELSE
                    n_o := n_o + 1;
                    o_cluster[n_o] := w_cluster;
                    o_instance[n_o] := w_instance;
                    o_features[n_o] := v_features;
                    o_costs[n_o] := v_close;
                    o_start[n_o] := v_session_start;
                    o_duration[n_o] := v_last - v_session_start;
                END IF;
            END IF;
            -- A session that starts after the changes where a stored one
            -- starts too: it and all after it stay as stored.
            IF e.t = v_mark THEN
                v_joined := e.t;
                v_started := false;
                w_done := true;
                CONTINUE;
            END IF;
            v_started := true;
            v_session_start := e.t;
            v_interval_start := e.t;
            v_interval_end := e.t + v_token;
            v_last := e.t;
            v_features := e.mask;
            v_costs := 0;
        ELSIF e.t > v_interval_end THEN
            v_features := v_features | e.mask;
            FOR i IN 1 .. v_entries LOOP
                IF (v_features & p_features[i]) > 0 THEN
                    v_costs := v_costs + p_costs[i];
                END IF;
            END LOOP;
            v_interval_start := v_interval_start + p_token_duration;
            v_interval_end := v_interval_start + v_token;
            v_last := v_interval_start + p_token_duration;
            v_features := e.mask;
        ELSE
            v_last := e.t;
            v_features := v_features | e.mask;
        END IF;
        v_pos := e.t;
        v_pings := v_pings + 1;
        i_pings := i_pings + 1;
    END LOOP;

    DELETE FROM nalu.summary_pending p
        USING unnest(n_cluster[1:n_n], n_instance[1:n_n]) AS n(cluster_id, app_instance_id)
        WHERE p.cluster_id = n.cluster_id AND p.app_instance_id = n.app_instance_id;
END;
$$;
ALTER FUNCTION nalu.summary_sweep(bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

-- As in version 14 (see there for r_mode), the checkpoint of each pending
-- instance looked up after the sweep, for the instances it left.
CREATE OR REPLACE FUNCTION nalu.update_summary_incremental(p_features bigint[], p_costs bigint[],
                                                p_token_duration interval,
                                                p_idle_duration interval)
    RETURNS TABLE (r_mode text, r_reason text, r_instances bigint, r_pings bigint)
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_state nalu.summary_state%ROWTYPE;
    v_reason text;
    v_node oid := pg_relation_filenode('nalu.summary');
    v_top bigint;
    v_instances bigint;
    v_pings bigint;
BEGIN
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'nalu.update_summary_incremental needs READ COMMITTED, not %',
            current_setting('transaction_isolation');
    END IF;
    IF NOT pg_try_advisory_xact_lock(31069365893035373) THEN
        RETURN QUERY SELECT 'skipped'::text, 'another summary computation is running'::text,
                            0::bigint, 0::bigint;
        RETURN;
    END IF;

    SELECT coalesce(max(id), 0) INTO v_top FROM nalu.summary;
    SELECT * INTO v_state FROM nalu.summary_state LIMIT 1;
    IF NOT FOUND THEN
        v_reason := 'no incremental state';
    ELSIF v_state.features IS DISTINCT FROM p_features
          OR v_state.costs IS DISTINCT FROM p_costs
          OR v_state.token_duration::text IS DISTINCT FROM p_token_duration::text
          OR v_state.idle_duration::text IS DISTINCT FROM p_idle_duration::text THEN
        v_reason := 'the incremental state was computed with other costs or durations';
    ELSIF v_state.summary_node <> v_node OR v_state.summary_top_id <> v_top THEN
        v_reason := 'nalu.summary was rewritten outside the incremental computation';
    END IF;
    IF v_reason IS NOT NULL THEN
        RETURN QUERY SELECT 'full'::text, v_reason, s.r_instances, s.r_pings
            FROM nalu.summary_rebuild(p_features, p_costs, p_token_duration, p_idle_duration) s;
        RETURN;
    END IF;

    -- Take the notes seen now; notes committed later stay for the next run.
    WITH consumed AS (
        DELETE FROM nalu.summary_changes RETURNING cluster_id, app_instance_id, since, until
    )
    INSERT INTO nalu.summary_pending (cluster_id, app_instance_id, since, change_since,
                                      change_until)
        SELECT cluster_id, app_instance_id, min(since), array_agg(since ORDER BY since),
               array_agg(coalesce(until, 'infinity') ORDER BY since)
        FROM consumed
        GROUP BY cluster_id, app_instance_id;

    -- All instances at once; nalu.summary_sweep finds each window's
    -- checkpoint itself.
    SELECT s.r_instances, s.r_pings INTO v_instances, v_pings
        FROM nalu.summary_sweep(p_features, p_costs, p_token_duration, p_idle_duration) s;
    -- Then one by one those whose changes reach further than their windows,
    -- each resuming from its newest checkpoint before its earliest change (a
    -- note without a latest time reaches to the end). The sweep left their
    -- checkpoints as they were.
    UPDATE nalu.summary_pending p
        SET (pos_time, periodic, session_start, interval_start, last_time, features, costs,
             pings) =
            (SELECT k.pos_time, k.periodic, k.session_start, k.interval_start, k.last_time,
                    k.features, k.costs, k.pings
             FROM nalu.summary_checkpoints k
             WHERE k.cluster_id = p.cluster_id AND k.app_instance_id = p.app_instance_id
               AND k.pos_time < p.since
             ORDER BY k.pos_time DESC
             LIMIT 1);
    RETURN QUERY SELECT 'incremental'::text, ''::text, v_instances + s.r_instances,
                        v_pings + s.r_pings
        FROM nalu.summary_rescan(p_features, p_costs, p_token_duration, p_idle_duration) s;

    DELETE FROM nalu.summary_pending;
    PERFORM nalu.summary_keep_state(p_features, p_costs, p_token_duration, p_idle_duration);
END;
$$;

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
