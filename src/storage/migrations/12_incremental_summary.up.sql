-- Version 12: the summary updater's work grows with the pings stored since
-- its previous run, not with all stored pings.
--
--  * Statement triggers on nalu.session_features note, per instance, the
--    earliest time that an insert, update or delete touched
--    (nalu.summary_changes); the updater consumes these notes by deleting
--    the ones it sees, so a note committed while it runs stays for the next
--    run.
--  * The scan state of every instance is kept at checkpoints
--    (nalu.summary_checkpoints): one after the instance's newest ping, and
--    one every 1000 pings so that a late ping rescans a bounded stretch. An
--    instance is recomputed from its newest checkpoint before its earliest
--    change.
--  * nalu.update_summary_incremental does that, under a transaction
--    advisory lock that it only tries (another updater busy: nothing is
--    done), and recomputes everything when its state is missing or stale.
--    nalu.update_summary keeps its parameters and result; it now waits for
--    the same lock and leaves the state behind for the incremental form.
--  * Pings of one instance with equal times are taken in id order, so that
--    every computation gives the same rows.
--  * Sessions are written in batches of bounded size, never collected whole.
--  * nalu.summary_view becomes a plain view of nalu.summary: a refresh
--    would copy every session on every run, and readers see the last
--    committed computation either way.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

DROP MATERIALIZED VIEW nalu.summary_view;
CREATE VIEW nalu.summary_view AS
    SELECT id, cluster_id, app_instance_id, features, costs, start_time, duration
    FROM nalu.summary;
ALTER VIEW nalu.summary_view OWNER TO {{ .AdminUser }};

CREATE INDEX summary_cluster_instance_start_idx
    ON nalu.summary USING btree (cluster_id, app_instance_id, start_time);

-- Instances whose sessions must be recomputed from `since` on.
CREATE TABLE nalu.summary_changes (
    cluster_id varchar NOT NULL,
    app_instance_id varchar NOT NULL,
    since timestamptz NOT NULL
);
ALTER TABLE nalu.summary_changes OWNER TO {{ .AdminUser }};

-- The scan state of an instance after every one of its pings with
-- time <= pos_time: the open session and its token interval, the pings
-- since the last periodic checkpoint. `periodic` rows stay until a change
-- reaches back to them; the other one (at most one per instance, its
-- newest) is replaced by every scan of the instance.
CREATE TABLE nalu.summary_checkpoints (
    cluster_id varchar NOT NULL,
    app_instance_id varchar NOT NULL,
    pos_time timestamptz NOT NULL,
    periodic boolean NOT NULL,
    session_start timestamptz NOT NULL,
    interval_start timestamptz NOT NULL,
    last_time timestamptz NOT NULL,
    features bigint NOT NULL,
    costs bigint NOT NULL,
    pings integer NOT NULL,
    CONSTRAINT summary_checkpoints_pkey PRIMARY KEY (cluster_id, app_instance_id, pos_time)
);
ALTER TABLE nalu.summary_checkpoints OWNER TO {{ .AdminUser }};

-- Work list of one incremental run: the changed instances, each with the
-- checkpoint it resumes from (all NULL: from its first ping).
CREATE UNLOGGED TABLE nalu.summary_pending (
    cluster_id varchar NOT NULL,
    app_instance_id varchar NOT NULL,
    since timestamptz NOT NULL,
    pos_time timestamptz,
    periodic boolean,
    session_start timestamptz,
    interval_start timestamptz,
    last_time timestamptz,
    features bigint,
    costs bigint,
    pings integer,
    CONSTRAINT summary_pending_pkey PRIMARY KEY (cluster_id, app_instance_id)
);
ALTER TABLE nalu.summary_pending OWNER TO {{ .AdminUser }};

-- What the checkpoints were computed with, and the mark of the summary
-- table they belong to: its file node (a TRUNCATE makes a new one) and its
-- highest id (0 when empty), both transactional, so that a computation
-- that rolls back leaves a matching mark. At most one row; none means there
-- is no incremental state.
CREATE TABLE nalu.summary_state (
    features bigint[] NOT NULL,
    costs bigint[] NOT NULL,
    token_duration interval NOT NULL,
    idle_duration interval NOT NULL,
    summary_node oid NOT NULL,
    summary_top_id bigint NOT NULL
);
ALTER TABLE nalu.summary_state OWNER TO {{ .AdminUser }};

-- Change tracking. Inserts are the hot path: one row per instance and
-- statement.
CREATE FUNCTION nalu.summary_note_inserts()
    RETURNS trigger
    LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO nalu.summary_changes (cluster_id, app_instance_id, since)
        SELECT cluster_id, app_instance_id, min(time) FROM new_pings
        GROUP BY cluster_id, app_instance_id;
    RETURN NULL;
END;
$$;
ALTER FUNCTION nalu.summary_note_inserts() OWNER TO {{ .AdminUser }};

CREATE FUNCTION nalu.summary_note_deletes()
    RETURNS trigger
    LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO nalu.summary_changes (cluster_id, app_instance_id, since)
        SELECT cluster_id, app_instance_id, min(time) FROM old_pings
        GROUP BY cluster_id, app_instance_id;
    RETURN NULL;
END;
$$;
ALTER FUNCTION nalu.summary_note_deletes() OWNER TO {{ .AdminUser }};

CREATE FUNCTION nalu.summary_note_updates()
    RETURNS trigger
    LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO nalu.summary_changes (cluster_id, app_instance_id, since)
        SELECT cluster_id, app_instance_id, min(time)
        FROM (SELECT cluster_id, app_instance_id, time FROM old_pings
              UNION ALL
              SELECT cluster_id, app_instance_id, time FROM new_pings) AS touched
        GROUP BY cluster_id, app_instance_id;
    RETURN NULL;
END;
$$;
ALTER FUNCTION nalu.summary_note_updates() OWNER TO {{ .AdminUser }};

-- A truncated ping table leaves nothing to resume from.
CREATE FUNCTION nalu.summary_note_truncate()
    RETURNS trigger
    LANGUAGE plpgsql
AS $$
BEGIN
    DELETE FROM nalu.summary_state;
    RETURN NULL;
END;
$$;
ALTER FUNCTION nalu.summary_note_truncate() OWNER TO {{ .AdminUser }};

CREATE TRIGGER summary_note_inserts AFTER INSERT ON nalu.session_features
    REFERENCING NEW TABLE AS new_pings
    FOR EACH STATEMENT EXECUTE FUNCTION nalu.summary_note_inserts();
CREATE TRIGGER summary_note_deletes AFTER DELETE ON nalu.session_features
    REFERENCING OLD TABLE AS old_pings
    FOR EACH STATEMENT EXECUTE FUNCTION nalu.summary_note_deletes();
CREATE TRIGGER summary_note_updates AFTER UPDATE ON nalu.session_features
    REFERENCING OLD TABLE AS old_pings NEW TABLE AS new_pings
    FOR EACH STATEMENT EXECUTE FUNCTION nalu.summary_note_updates();
CREATE TRIGGER summary_note_truncate AFTER TRUNCATE ON nalu.session_features
    FOR EACH STATEMENT EXECUTE FUNCTION nalu.summary_note_truncate();

-- Inserts of the session scan, one statement per batch, in scan order.
CREATE FUNCTION nalu.summary_insert_sessions(p_cluster varchar[], p_instance varchar[],
                                             p_features bigint[], p_costs bigint[],
                                             p_start timestamptz[], p_duration interval[])
    RETURNS void
    LANGUAGE sql
AS $$
    INSERT INTO nalu.summary (cluster_id, app_instance_id, features, costs, start_time, duration)
        SELECT s.cluster_id, s.app_instance_id, s.features, s.costs, s.start_time, s.duration
        FROM unnest(p_cluster, p_instance, p_features, p_costs, p_start, p_duration)
             WITH ORDINALITY AS s(cluster_id, app_instance_id, features, costs, start_time,
                                  duration, ord)
        ORDER BY s.ord;
$$;
ALTER FUNCTION nalu.summary_insert_sessions(varchar[], varchar[], bigint[], bigint[],
                                            timestamptz[], interval[])
    OWNER TO {{ .AdminUser }};

CREATE FUNCTION nalu.summary_insert_checkpoints(p_cluster varchar[], p_instance varchar[],
                                                p_pos timestamptz[], p_periodic boolean[],
                                                p_session_start timestamptz[],
                                                p_interval_start timestamptz[],
                                                p_last timestamptz[], p_features bigint[],
                                                p_costs bigint[], p_pings integer[])
    RETURNS void
    LANGUAGE sql
AS $$
    INSERT INTO nalu.summary_checkpoints (cluster_id, app_instance_id, pos_time, periodic,
                                          session_start, interval_start, last_time, features,
                                          costs, pings)
        SELECT * FROM unnest(p_cluster, p_instance, p_pos, p_periodic, p_session_start,
                             p_interval_start, p_last, p_features, p_costs, p_pings);
$$;
ALTER FUNCTION nalu.summary_insert_checkpoints(varchar[], varchar[], timestamptz[], boolean[],
                                               timestamptz[], timestamptz[], timestamptz[],
                                               bigint[], bigint[], integer[])
    OWNER TO {{ .AdminUser }};

-- The pings of one instance after a time (all of them for NULL). Planned
-- per call with the values at hand: a plan for unknown values would take
-- the time bound for unselective and read the instance's whole history.
CREATE FUNCTION nalu.summary_pings_after(p_cluster varchar, p_instance varchar,
                                         p_after timestamptz)
    RETURNS TABLE (r_time timestamptz, r_mask bigint, r_id integer)
    LANGUAGE plpgsql
    STABLE
AS $$
BEGIN
    IF p_after IS NULL THEN
        RETURN QUERY EXECUTE
            'SELECT time, feature_mask, id FROM nalu.session_features
             WHERE cluster_id = $1 AND app_instance_id = $2'
            USING p_cluster, p_instance;
    ELSE
        RETURN QUERY EXECUTE
            'SELECT time, feature_mask, id FROM nalu.session_features
             WHERE cluster_id = $1 AND app_instance_id = $2 AND time > $3'
            USING p_cluster, p_instance, p_after;
    END IF;
END;
$$;
ALTER FUNCTION nalu.summary_pings_after(varchar, varchar, timestamptz) OWNER TO {{ .AdminUser }};

-- The session scan of nalu.update_summary (version 6), over all pings
-- (p_full) or over the instances of nalu.summary_pending, each from its
-- checkpoint on. Pings of an instance come in (time, id) order. Writes the
-- sessions and checkpoints of the instances it reads, in batches of at most
-- 10000 rows; a session resumed from a checkpoint is updated in place and
-- keeps its id. Returns the number of instances and of pings read.
CREATE FUNCTION nalu.summary_scan(p_full boolean, p_features bigint[], p_costs bigint[],
                                  p_token_duration interval, p_idle_duration interval,
                                  OUT r_instances bigint, OUT r_pings bigint)
    LANGUAGE plpgsql
AS $$
DECLARE
    k_batch CONSTANT integer := 10000;
    k_every CONSTANT integer := 1000;  -- pings between two periodic checkpoints

    c_cluster varchar;
    c_instance varchar;
    c_time timestamptz;
    c_mask bigint;

    v_have boolean := false;       -- an instance is being read
    v_started boolean := false;    -- it has an open session
    v_cluster varchar;
    v_instance varchar;
    v_resumed timestamptz;         -- start of the session taken from a checkpoint
    v_saved timestamptz;           -- position of its newest stored checkpoint
    v_periodic boolean;
    v_session_start timestamptz;
    v_interval_start timestamptz;
    v_interval_end timestamptz;
    v_last timestamptz;
    v_features bigint := 0;
    v_costs bigint := 0;
    v_pings integer := 0;          -- pings since the last periodic checkpoint
    v_pos timestamptz;             -- time of the last ping read
    v_close bigint;
    v_updated boolean;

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
    k_cluster varchar[] := '{}';
    k_instance varchar[] := '{}';
    k_pos timestamptz[] := '{}';
    k_periodic boolean[] := '{}';
    k_session_start timestamptz[] := '{}';
    k_interval_start timestamptz[] := '{}';
    k_last timestamptz[] := '{}';
    k_features bigint[] := '{}';
    k_costs bigint[] := '{}';
    k_pings integer[] := '{}';
BEGIN
    r_instances := 0;
    r_pings := 0;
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

    FOR c_cluster, c_instance, c_time, c_mask IN EXECUTE
        CASE WHEN p_full THEN
            'SELECT cluster_id, app_instance_id, time, feature_mask
             FROM nalu.session_features
             ORDER BY cluster_id, app_instance_id, time, id'
        ELSE
            -- An instance without pings after its checkpoint comes once, with
            -- a NULL time.
            'SELECT p.cluster_id, p.app_instance_id, f.r_time, f.r_mask
             FROM nalu.summary_pending p
             LEFT JOIN LATERAL nalu.summary_pings_after(p.cluster_id, p.app_instance_id,
                                                        p.pos_time) f ON true
             ORDER BY p.cluster_id, p.app_instance_id, f.r_time, f.r_id'
        END
    LOOP
        IF v_rows >= k_batch THEN
            PERFORM nalu.summary_insert_sessions(o_cluster, o_instance, o_features, o_costs,
                                                 o_start, o_duration);
            v_rows := 0;
            o_cluster := '{}'; o_instance := '{}'; o_features := '{}'; o_costs := '{}';
            o_start := '{}'; o_duration := '{}';
        END IF;
        IF v_points >= k_batch THEN
            PERFORM nalu.summary_insert_checkpoints(k_cluster, k_instance, k_pos, k_periodic,
                                                    k_session_start, k_interval_start, k_last,
                                                    k_features, k_costs, k_pings);
            v_points := 0;
            k_cluster := '{}'; k_instance := '{}'; k_pos := '{}'; k_periodic := '{}';
            k_session_start := '{}'; k_interval_start := '{}'; k_last := '{}';
            k_features := '{}'; k_costs := '{}'; k_pings := '{}';
        END IF;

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
                v_updated := false;
                IF v_session_start = v_resumed THEN
                    UPDATE nalu.summary
                        SET features = v_features, costs = v_close,
                            duration = v_last - v_session_start
                        WHERE cluster_id = v_cluster AND app_instance_id = v_instance
                          AND start_time = v_session_start;
                    v_updated := FOUND;
                END IF;
                IF NOT v_updated THEN
                    v_rows := v_rows + 1;
                    o_cluster[v_rows] := v_cluster;
                    o_instance[v_rows] := v_instance;
                    o_features[v_rows] := v_features;
                    o_costs[v_rows] := v_close;
                    o_start[v_rows] := v_session_start;
                    o_duration[v_rows] := v_last - v_session_start;
                END IF;
                IF v_pos IS DISTINCT FROM v_saved THEN
                    v_points := v_points + 1;
                    k_cluster[v_points] := v_cluster;
                    k_instance[v_points] := v_instance;
                    k_pos[v_points] := v_pos;
                    k_periodic[v_points] := false;
                    k_session_start[v_points] := v_session_start;
                    k_interval_start[v_points] := v_interval_start;
                    k_last[v_points] := v_last;
                    k_features[v_points] := v_features;
                    k_costs[v_points] := v_costs;
                    k_pings[v_points] := v_pings;
                END IF;
            END IF;

            v_have := true;
            v_cluster := c_cluster;
            v_instance := c_instance;
            v_started := false;
            v_resumed := NULL;
            v_saved := NULL;
            v_pos := NULL;
            v_pings := 0;
            r_instances := r_instances + 1;
            IF NOT p_full THEN
                SELECT pos_time, periodic, session_start, interval_start, last_time, features,
                       costs, pings
                    INTO v_pos, v_periodic, v_session_start, v_interval_start, v_last,
                         v_features, v_costs, v_pings
                    FROM nalu.summary_pending
                    WHERE cluster_id = c_cluster AND app_instance_id = c_instance;
                IF v_pos IS NULL THEN
                    v_pings := 0;
                ELSE
                    v_started := true;
                    v_resumed := v_session_start;
                    v_interval_end := v_interval_start + v_token;
                    IF v_periodic THEN
                        v_saved := v_pos;
                    END IF;
                END IF;
            END IF;
            CONTINUE WHEN c_time IS NULL;
        END IF;

        IF v_pings >= k_every AND c_time > v_pos THEN
            v_points := v_points + 1;
            k_cluster[v_points] := v_cluster;
            k_instance[v_points] := v_instance;
            k_pos[v_points] := v_pos;
            k_periodic[v_points] := true;
            k_session_start[v_points] := v_session_start;
            k_interval_start[v_points] := v_interval_start;
            k_last[v_points] := v_last;
            k_features[v_points] := v_features;
            k_costs[v_points] := v_costs;
            k_pings[v_points] := 0;
            v_pings := 0;
            v_saved := v_pos;
        END IF;

        IF NOT v_started OR c_time > v_last + v_idle THEN
            IF v_started THEN
                v_close := v_costs;
                FOR i IN 1 .. v_entries LOOP
                    IF (v_features & p_features[i]) > 0 THEN
                        v_close := v_close + p_costs[i];
                    END IF;
                END LOOP;
                v_updated := false;
                IF v_session_start = v_resumed THEN
                    UPDATE nalu.summary
                        SET features = v_features, costs = v_close,
                            duration = v_last - v_session_start
                        WHERE cluster_id = v_cluster AND app_instance_id = v_instance
                          AND start_time = v_session_start;
                    v_updated := FOUND;
                END IF;
                IF NOT v_updated THEN
                    v_rows := v_rows + 1;
                    o_cluster[v_rows] := v_cluster;
                    o_instance[v_rows] := v_instance;
                    o_features[v_rows] := v_features;
                    o_costs[v_rows] := v_close;
                    o_start[v_rows] := v_session_start;
                    o_duration[v_rows] := v_last - v_session_start;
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
        r_pings := r_pings + 1;
    END LOOP;

    -- The last instance ends (as in the loop above).
    IF v_started THEN
        v_close := v_costs;
        FOR i IN 1 .. v_entries LOOP
            IF (v_features & p_features[i]) > 0 THEN
                v_close := v_close + p_costs[i];
            END IF;
        END LOOP;
        v_updated := false;
        IF v_session_start = v_resumed THEN
            UPDATE nalu.summary
                SET features = v_features, costs = v_close,
                    duration = v_last - v_session_start
                WHERE cluster_id = v_cluster AND app_instance_id = v_instance
                  AND start_time = v_session_start;
            v_updated := FOUND;
        END IF;
        IF NOT v_updated THEN
            v_rows := v_rows + 1;
            o_cluster[v_rows] := v_cluster;
            o_instance[v_rows] := v_instance;
            o_features[v_rows] := v_features;
            o_costs[v_rows] := v_close;
            o_start[v_rows] := v_session_start;
            o_duration[v_rows] := v_last - v_session_start;
        END IF;
        IF v_pos IS DISTINCT FROM v_saved THEN
            v_points := v_points + 1;
            k_cluster[v_points] := v_cluster;
            k_instance[v_points] := v_instance;
            k_pos[v_points] := v_pos;
            k_periodic[v_points] := false;
            k_session_start[v_points] := v_session_start;
            k_interval_start[v_points] := v_interval_start;
            k_last[v_points] := v_last;
            k_features[v_points] := v_features;
            k_costs[v_points] := v_costs;
            k_pings[v_points] := v_pings;
        END IF;
    END IF;

    PERFORM nalu.summary_insert_sessions(o_cluster, o_instance, o_features, o_costs, o_start,
                                         o_duration);
    PERFORM nalu.summary_insert_checkpoints(k_cluster, k_instance, k_pos, k_periodic,
                                            k_session_start, k_interval_start, k_last,
                                            k_features, k_costs, k_pings);
END;
$$;
ALTER FUNCTION nalu.summary_scan(boolean, bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

-- Records what the sessions and checkpoints were just computed with, and
-- the mark of nalu.summary as this computation leaves it.
CREATE FUNCTION nalu.summary_keep_state(p_features bigint[], p_costs bigint[],
                                        p_token_duration interval, p_idle_duration interval)
    RETURNS void
    LANGUAGE sql
AS $$
    DELETE FROM nalu.summary_state;
    INSERT INTO nalu.summary_state (features, costs, token_duration, idle_duration, summary_node,
                                    summary_top_id)
        SELECT p_features, p_costs, p_token_duration, p_idle_duration,
               pg_relation_filenode('nalu.summary'), coalesce(max(id), 0)
        FROM nalu.summary;
$$;
ALTER FUNCTION nalu.summary_keep_state(bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

-- The full computation: every session from every ping, ids from 1, and a
-- new incremental state. The notes taken so far are covered by the scan,
-- which starts after they are deleted. Sessions are deleted rather than
-- truncated, so that readers keep the previous result until the commit.
CREATE FUNCTION nalu.summary_rebuild(p_features bigint[], p_costs bigint[],
                                     p_token_duration interval, p_idle_duration interval,
                                     OUT r_instances bigint, OUT r_pings bigint)
    LANGUAGE plpgsql
AS $$
BEGIN
    DELETE FROM nalu.summary_changes;
    DELETE FROM nalu.summary_pending;
    DELETE FROM nalu.summary;
    ALTER SEQUENCE nalu.summary_id_seq RESTART;
    TRUNCATE nalu.summary_checkpoints;
    SELECT s.r_instances, s.r_pings INTO r_instances, r_pings
        FROM nalu.summary_scan(true, p_features, p_costs, p_token_duration, p_idle_duration) s;
    PERFORM nalu.summary_keep_state(p_features, p_costs, p_token_duration, p_idle_duration);
END;
$$;
ALTER FUNCTION nalu.summary_rebuild(bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

-- Rebuilds nalu.summary from all pings (see nalu.summary_scan), after
-- waiting for any other summary computation to end.
CREATE OR REPLACE FUNCTION nalu.update_summary(p_features bigint[], p_costs bigint[],
                                               p_token_duration interval,
                                               p_idle_duration interval)
    RETURNS void
    LANGUAGE plpgsql
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(31069365893035373);
    PERFORM nalu.summary_rebuild(p_features, p_costs, p_token_duration, p_idle_duration);
END;
$$;
ALTER FUNCTION nalu.update_summary(bigint[], bigint[], interval, interval) OWNER TO {{ .AdminUser }};

-- Brings nalu.summary up to date with the pings changed since the previous
-- computation; the result equals nalu.update_summary's, ids aside. r_mode:
--   'incremental'  the changed instances were recomputed from their checkpoints;
--   'full'         everything was recomputed, for the reason in r_reason
--                  (no state, other parameters, or a summary that something
--                  else rewrote, such as an older service's update_summary);
--   'skipped'      another computation holds the lock; nothing was done.
-- Meant for a transaction of its own at READ COMMITTED, so that every
-- statement sees what the previous lock holder committed.
CREATE FUNCTION nalu.update_summary_incremental(p_features bigint[], p_costs bigint[],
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
    -- Each changed instance resumes from its newest checkpoint before its
    -- earliest change.
    WITH consumed AS (
        DELETE FROM nalu.summary_changes RETURNING cluster_id, app_instance_id, since
    ), changed AS (
        SELECT cluster_id, app_instance_id, min(since) AS since FROM consumed
        GROUP BY cluster_id, app_instance_id
    )
    INSERT INTO nalu.summary_pending
        SELECT c.cluster_id, c.app_instance_id, c.since, k.pos_time, k.periodic,
               k.session_start, k.interval_start, k.last_time, k.features, k.costs, k.pings
        FROM changed c
        LEFT JOIN LATERAL (
            SELECT * FROM nalu.summary_checkpoints k
            WHERE k.cluster_id = c.cluster_id AND k.app_instance_id = c.app_instance_id
              AND k.pos_time < c.since
            ORDER BY k.pos_time DESC
            LIMIT 1) k ON true;

    -- What the scan writes anew: the sessions after the resumed one (all
    -- of them without a checkpoint), the checkpoints from the change on and
    -- the resumed checkpoint when it is not a periodic one.
    DELETE FROM nalu.summary s USING nalu.summary_pending p
        WHERE s.cluster_id = p.cluster_id AND s.app_instance_id = p.app_instance_id
          AND s.start_time >= coalesce(p.session_start, '-infinity')
          AND (p.session_start IS NULL OR s.start_time > p.session_start);
    DELETE FROM nalu.summary_checkpoints k USING nalu.summary_pending p
        WHERE k.cluster_id = p.cluster_id AND k.app_instance_id = p.app_instance_id
          AND k.pos_time >= CASE WHEN p.periodic IS FALSE THEN p.pos_time ELSE p.since END;

    RETURN QUERY SELECT 'incremental'::text, ''::text, s.r_instances, s.r_pings
        FROM nalu.summary_scan(false, p_features, p_costs, p_token_duration, p_idle_duration) s;

    DELETE FROM nalu.summary_pending;
    PERFORM nalu.summary_keep_state(p_features, p_costs, p_token_duration, p_idle_duration);
END;
$$;
ALTER FUNCTION nalu.update_summary_incremental(bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
