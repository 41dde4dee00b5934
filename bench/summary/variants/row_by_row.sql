-- The plain row-by-row form of nalu.update_summary, as a baseline for the
-- migration's version: record loop, interval arithmetic, one feature_costs
-- call per closed interval and one INSERT per session.
CREATE OR REPLACE FUNCTION nalu.update_summary(p_features bigint[], p_costs bigint[],
                                               p_token_duration interval,
                                               p_idle_duration interval)
    RETURNS void
    LANGUAGE plpgsql
    SECURITY DEFINER
AS $$
DECLARE
    rec record;
    v_started boolean := false;
    v_cluster varchar;
    v_instance varchar;
    v_session_start timestamptz;
    v_interval_start timestamptz;
    v_last timestamptz;
    v_features bigint := 0;
    v_costs bigint := 0;
BEGIN
    DELETE FROM nalu.summary;
    ALTER SEQUENCE nalu.summary_id_seq RESTART;

    FOR rec IN
        SELECT * FROM nalu.session_features ORDER BY cluster_id, app_instance_id, time
    LOOP
        IF NOT v_started THEN
            v_started := true;
            v_session_start := rec.time;
            v_interval_start := rec.time;
            v_last := rec.time;
            v_cluster := rec.cluster_id;
            v_instance := rec.app_instance_id;
        END IF;
        IF rec.cluster_id <> v_cluster OR rec.app_instance_id <> v_instance
           OR rec.time - v_last > p_idle_duration THEN
            v_costs := v_costs + nalu.feature_costs(v_features, p_features, p_costs);
            INSERT INTO nalu.summary (cluster_id, app_instance_id, features, costs, start_time, duration)
                VALUES (v_cluster, v_instance, v_features, v_costs, v_session_start,
                        v_last - v_session_start);
            v_session_start := rec.time;
            v_interval_start := rec.time;
            v_last := rec.time;
            v_cluster := rec.cluster_id;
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
        INSERT INTO nalu.summary (cluster_id, app_instance_id, features, costs, start_time, duration)
            VALUES (v_cluster, v_instance, v_features, v_costs, v_session_start,
                    v_last - v_session_start);
    END IF;
    REFRESH MATERIALIZED VIEW nalu.summary_view;
END;
$$;
