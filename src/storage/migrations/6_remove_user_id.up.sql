-- Version 6: pings and sessions belong to (cluster, application instance)
-- only; the user identifier is gone.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

-- Pings that named only a user keep it as their instance.
UPDATE nalu.session_features SET app_instance_id = 'uid-' || user_id
    WHERE user_id <> '' AND app_instance_id = '';

DROP INDEX IF EXISTS nalu.session_features_cluster_user_instance_time_idx;
CREATE INDEX session_features_cluster_instance_time_idx
    ON nalu.session_features USING btree (cluster_id, app_instance_id, time);

DROP MATERIALIZED VIEW nalu.summary_view;
ALTER TABLE nalu.summary DROP COLUMN user_id;
CREATE MATERIALIZED VIEW nalu.summary_view AS SELECT * FROM nalu.summary;
ALTER MATERIALIZED VIEW nalu.summary_view OWNER TO {{ .AdminUser }};

ALTER TABLE nalu.session_features DROP COLUMN user_id;

-- Rebuilds nalu.summary from all pings: one row per usage session of an
-- instance (cluster, application instance), priced per token interval.
--
-- One pass over the pings in (cluster, instance, time) order. A ping more
-- than p_idle_duration after the session's last-ping time closes the
-- session; one more than p_token_duration after the interval start closes
-- the token interval, charging the interval's set (the ping's mask
-- included), moving the interval start by exactly one token duration and
-- holding the session alive to the end of the new interval. The written
-- `features` is the set of the session's last interval.
--
-- Written for speed, with the result of the plain row-by-row form:
--  * durations are compared as spans (days of 24 hours, months of 30
--    days, as interval comparison does) against precomputed limits;
--  * feature_costs is inlined as a loop over the cost table;
--  * sessions are collected in arrays and written by one INSERT.
CREATE OR REPLACE FUNCTION nalu.update_summary(p_features bigint[], p_costs bigint[],
                                               p_token_duration interval,
                                               p_idle_duration interval)
    RETURNS void
    LANGUAGE plpgsql
    SECURITY DEFINER
AS $$
DECLARE
    c_cluster varchar;
    c_instance varchar;
    c_mask bigint;
    c_time timestamptz;

    v_started boolean := false;
    v_cluster varchar;
    v_instance varchar;
    v_session_start timestamptz;
    v_interval_start timestamptz;
    v_interval_end timestamptz;
    v_last timestamptz;
    v_features bigint := 0;
    v_costs bigint := 0;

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
BEGIN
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

    TRUNCATE nalu.summary RESTART IDENTITY;

    FOR c_cluster, c_instance, c_mask, c_time IN
        SELECT cluster_id, app_instance_id, feature_mask, time
        FROM nalu.session_features
        ORDER BY cluster_id, app_instance_id, time
    LOOP
        IF c_time > v_last + v_idle OR c_instance <> v_instance OR c_cluster <> v_cluster
           OR NOT v_started THEN
            IF v_started THEN
                FOR i IN 1 .. v_entries LOOP
                    IF (v_features & p_features[i]) > 0 THEN
                        v_costs := v_costs + p_costs[i];
                    END IF;
                END LOOP;
                v_rows := v_rows + 1;
                o_cluster[v_rows] := v_cluster;
                o_instance[v_rows] := v_instance;
                o_features[v_rows] := v_features;
                o_costs[v_rows] := v_costs;
                o_start[v_rows] := v_session_start;
                o_duration[v_rows] := v_last - v_session_start;
                v_features := c_mask;
            ELSE
                v_started := true;
                v_features := c_mask;
            END IF;
            v_session_start := c_time;
            v_interval_start := c_time;
            v_interval_end := c_time + v_token;
            v_last := c_time;
            v_cluster := c_cluster;
            v_instance := c_instance;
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
    END LOOP;

    IF v_started THEN
        FOR i IN 1 .. v_entries LOOP
            IF (v_features & p_features[i]) > 0 THEN
                v_costs := v_costs + p_costs[i];
            END IF;
        END LOOP;
        v_rows := v_rows + 1;
        o_cluster[v_rows] := v_cluster;
        o_instance[v_rows] := v_instance;
        o_features[v_rows] := v_features;
        o_costs[v_rows] := v_costs;
        o_start[v_rows] := v_session_start;
        o_duration[v_rows] := v_last - v_session_start;
    END IF;

    INSERT INTO nalu.summary (cluster_id, app_instance_id, features, costs, start_time, duration)
        SELECT s.cluster_id, s.app_instance_id, s.features, s.costs, s.start_time, s.duration
        FROM unnest(o_cluster, o_instance, o_features, o_costs, o_start, o_duration)
             WITH ORDINALITY AS s(cluster_id, app_instance_id, features, costs, start_time,
                                  duration, ord)
        ORDER BY s.ord;

    REFRESH MATERIALIZED VIEW nalu.summary_view;
END;
$$;
ALTER FUNCTION nalu.update_summary(bigint[], bigint[], interval, interval) OWNER TO {{ .AdminUser }};

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
