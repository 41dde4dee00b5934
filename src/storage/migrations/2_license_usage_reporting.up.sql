-- Version 2: pings per application instance and user, the usage sessions
-- computed from them, and the token summary functions.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

DROP TABLE nalu.sessions;
DROP FUNCTION nalu.active_sessions(timestamptz, timestamptz);

ALTER TABLE nalu.session_features RENAME COLUMN session_id TO app_instance_id;

-- Existing rows get the empty text; new rows must name their user.
ALTER TABLE nalu.session_features ADD COLUMN user_id varchar NOT NULL DEFAULT '';
ALTER TABLE nalu.session_features ALTER COLUMN user_id DROP DEFAULT;

CREATE INDEX IF NOT EXISTS session_features_cluster_user_instance_time_idx
    ON nalu.session_features USING btree (cluster_id, user_id, app_instance_id, time);

CREATE TABLE nalu.summary (
    id serial NOT NULL PRIMARY KEY,
    cluster_id varchar NOT NULL,
    user_id varchar NOT NULL,
    app_instance_id varchar NOT NULL,
    features bigint NOT NULL,
    costs bigint NOT NULL,
    start_time timestamptz NOT NULL,
    duration interval NOT NULL
);
ALTER TABLE nalu.summary OWNER TO {{ .AdminUser }};

CREATE MATERIALIZED VIEW nalu.summary_view AS SELECT * FROM nalu.summary;
ALTER MATERIALIZED VIEW nalu.summary_view OWNER TO {{ .AdminUser }};

UPDATE lic_maintenance.versioning SET object_version = 60
    WHERE object_type IN ('TL', 'PL');

-- Tokens for a feature set: every cost-table entry that shares a bit with
-- p_feature is charged once. An empty table fails (the loop bound is NULL).
CREATE FUNCTION nalu.feature_costs(p_feature bigint, p_features bigint[], p_costs bigint[])
    RETURNS bigint
    LANGUAGE plpgsql
AS $$
DECLARE
    v_sum bigint := 0;
BEGIN
    FOR i IN 1 .. array_length(p_features, 1) LOOP
        IF (p_feature & p_features[i]) > 0 THEN
            v_sum := v_sum + p_costs[i];
        END IF;
    END LOOP;
    RETURN v_sum;
END;
$$;
ALTER FUNCTION nalu.feature_costs(bigint, bigint[], bigint[]) OWNER TO {{ .AdminUser }};

-- Rebuilds nalu.summary from all pings: one row per usage session of a
-- (cluster, user, instance), priced per token interval.
CREATE FUNCTION nalu.update_summary(p_features bigint[], p_costs bigint[],
                                    p_token_duration interval, p_idle_duration interval)
    RETURNS void
    LANGUAGE plpgsql
    SECURITY DEFINER
AS $$
DECLARE
    rec record;
    v_started boolean := false;
    v_cluster varchar;
    v_user varchar;
    v_instance varchar;
    v_session_start timestamptz;
    v_interval_start timestamptz;
    v_last timestamptz;
    v_features bigint := 0;
    v_costs bigint := 0;
BEGIN
    TRUNCATE nalu.summary RESTART IDENTITY;

    FOR rec IN
        SELECT cluster_id, user_id, app_instance_id, feature_mask, time
        FROM nalu.session_features
        ORDER BY cluster_id, user_id, app_instance_id, time
    LOOP
        IF NOT v_started THEN
            v_started := true;
            v_session_start := rec.time;
            v_interval_start := rec.time;
            v_last := rec.time;
            v_cluster := rec.cluster_id;
            v_user := rec.user_id;
            v_instance := rec.app_instance_id;
        END IF;

        IF rec.cluster_id <> v_cluster OR rec.user_id <> v_user
           OR rec.app_instance_id <> v_instance
           OR rec.time - v_last > p_idle_duration THEN
            v_costs := v_costs + nalu.feature_costs(v_features, p_features, p_costs);
            INSERT INTO nalu.summary (cluster_id, user_id, app_instance_id, features, costs,
                                      start_time, duration)
                VALUES (v_cluster, v_user, v_instance, v_features, v_costs,
                        v_session_start, v_last - v_session_start);
            v_session_start := rec.time;
            v_interval_start := rec.time;
            v_last := rec.time;
            v_cluster := rec.cluster_id;
            v_user := rec.user_id;
            v_instance := rec.app_instance_id;
            v_features := rec.feature_mask;
            v_costs := 0;
        ELSIF rec.time - v_interval_start > p_token_duration THEN
            v_features := v_features | rec.feature_mask;
            v_costs := v_costs + nalu.feature_costs(v_features, p_features, p_costs);
            v_interval_start := v_interval_start + p_token_duration;
            v_last := v_interval_start + p_token_duration;
            v_features := rec.feature_mask;
        ELSE
            v_last := rec.time;
            v_features := v_features | rec.feature_mask;
        END IF;
    END LOOP;

    IF v_started THEN
        v_costs := v_costs + nalu.feature_costs(v_features, p_features, p_costs);
        INSERT INTO nalu.summary (cluster_id, user_id, app_instance_id, features, costs,
                                  start_time, duration)
            VALUES (v_cluster, v_user, v_instance, v_features, v_costs,
                    v_session_start, v_last - v_session_start);
    END IF;

    REFRESH MATERIALIZED VIEW nalu.summary_view;
END;
$$;
ALTER FUNCTION nalu.update_summary(bigint[], bigint[], interval, interval) OWNER TO {{ .AdminUser }};

-- Tokens per calendar unit (day, week, month, ...) of the session starts.
CREATE FUNCTION nalu.get_usage_summary(p_intervall varchar)
    RETURNS TABLE (r_date timestamptz, r_tokens bigint)
    LANGUAGE plpgsql
AS $$
BEGIN
    RETURN QUERY
        SELECT date_trunc(p_intervall, s.start_time) AS d, sum(s.costs)::bigint
        FROM nalu.summary_view s
        GROUP BY d
        ORDER BY d;
END;
$$;
ALTER FUNCTION nalu.get_usage_summary(varchar) OWNER TO {{ .AdminUser }};

-- Tokens of the sessions that started today, as at most one row.
CREATE FUNCTION nalu.get_usage_summary_today()
    RETURNS TABLE (r_date timestamptz, r_tokens bigint)
    LANGUAGE plpgsql
AS $$
BEGIN
    RETURN QUERY
        SELECT date_trunc('day', s.start_time) AS d, sum(s.costs)::bigint
        FROM nalu.summary_view s
        WHERE date_trunc('day', s.start_time) = date_trunc('day', now())
        GROUP BY d;
END;
$$;
ALTER FUNCTION nalu.get_usage_summary_today() OWNER TO {{ .AdminUser }};

-- All tokens charged; NULL while there are no sessions.
CREATE FUNCTION nalu.get_num_used_tokens()
    RETURNS bigint
    LANGUAGE sql
AS $$
    SELECT sum(costs)::bigint FROM nalu.summary_view;
$$;
ALTER FUNCTION nalu.get_num_used_tokens() OWNER TO {{ .AdminUser }};

-- Sessions that ended at most 5 minutes ago or are still running.
CREATE FUNCTION nalu.num_active_sessions()
    RETURNS bigint
    LANGUAGE sql
AS $$
    SELECT count(*) FROM nalu.summary_view
    WHERE start_time + duration >= now() - interval '5 minutes';
$$;
ALTER FUNCTION nalu.num_active_sessions() OWNER TO {{ .AdminUser }};

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
