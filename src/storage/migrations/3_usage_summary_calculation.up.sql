-- Version 3: a session's row carries the union of the feature sets of all
-- its token intervals.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

CREATE OR REPLACE FUNCTION nalu.update_summary(p_features bigint[], p_costs bigint[],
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
    v_union bigint := 0;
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
            v_union := v_union | v_features;
            INSERT INTO nalu.summary (cluster_id, user_id, app_instance_id, features, costs,
                                      start_time, duration)
                VALUES (v_cluster, v_user, v_instance, v_union, v_costs,
                        v_session_start, v_last - v_session_start);
            v_session_start := rec.time;
            v_interval_start := rec.time;
            v_last := rec.time;
            v_cluster := rec.cluster_id;
            v_user := rec.user_id;
            v_instance := rec.app_instance_id;
            v_features := rec.feature_mask;
            v_union := 0;
            v_costs := 0;
        ELSIF rec.time - v_interval_start > p_token_duration THEN
            v_features := v_features | rec.feature_mask;
            v_costs := v_costs + nalu.feature_costs(v_features, p_features, p_costs);
            v_union := v_union | v_features;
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
        v_union := v_union | v_features;
        INSERT INTO nalu.summary (cluster_id, user_id, app_instance_id, features, costs,
                                  start_time, duration)
            VALUES (v_cluster, v_user, v_instance, v_union, v_costs,
                    v_session_start, v_last - v_session_start);
    END IF;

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

UPDATE lic_maintenance.versioning SET object_version = 61 WHERE object_type = 'PL';

COMMIT;
