-- Version 13: the runtime role keeps only what the service's statements
-- use. Up to version 12 every migration granted it all privileges on every
-- table, sequence and function of nalu, so it could rewrite the version
-- table, the computed sessions and the updater's notes and state, or put a
-- trigger of its own on a table that the owner-run updater writes.
--
--  * The change-note triggers of version 12 run as the admin role with a
--    fixed search path, so writing a ping needs no right on
--    nalu.summary_changes.
--  * The readiness probe and the updater read the version row and the
--    stored cost table through two owner-run functions, so the runtime
--    role needs no right on nalu.schema_migrations or nalu.summary_state.
--  * nalu.summary_state records when a computation last brought the summary
--    up to date.
--  * No function of nalu may be run by every role: the owner-run ones
--    (security definers) are granted by name, the others run with the
--    caller's rights.
--  * With a runtime role other than the admin role: every right of the
--    earlier grants is revoked and then granted again, table by table, for
--    the statements of the storage layer only. No default privileges were
--    ever set, so objects of later versions get nothing unless they grant
--    it themselves.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

ALTER FUNCTION nalu.summary_note_inserts() SECURITY DEFINER SET search_path = pg_catalog, pg_temp;
ALTER FUNCTION nalu.summary_note_deletes() SECURITY DEFINER SET search_path = pg_catalog, pg_temp;
ALTER FUNCTION nalu.summary_note_updates() SECURITY DEFINER SET search_path = pg_catalog, pg_temp;
ALTER FUNCTION nalu.summary_note_truncate() SECURITY DEFINER SET search_path = pg_catalog, pg_temp;

-- NULL until the next computation after this version.
ALTER TABLE nalu.summary_state ADD COLUMN updated_at timestamptz;

-- As in version 12, and the time of the computation (its transaction's
-- start: pings committed later are not in it).
CREATE OR REPLACE FUNCTION nalu.summary_keep_state(p_features bigint[], p_costs bigint[],
                                                   p_token_duration interval,
                                                   p_idle_duration interval)
    RETURNS void
    LANGUAGE sql
AS $$
    DELETE FROM nalu.summary_state;
    INSERT INTO nalu.summary_state (features, costs, token_duration, idle_duration, summary_node,
                                    summary_top_id, updated_at)
        SELECT p_features, p_costs, p_token_duration, p_idle_duration,
               pg_relation_filenode('nalu.summary'), coalesce(max(id), 0), now()
        FROM nalu.summary;
$$;
ALTER FUNCTION nalu.summary_keep_state(bigint[], bigint[], interval, interval)
    OWNER TO {{ .AdminUser }};

-- The engine made the version table as the role it connects with, the
-- admin role in the service; the function below reads it as the admin role.
ALTER TABLE nalu.schema_migrations OWNER TO {{ .AdminUser }};

-- The row of the version table (none before the first version is recorded).
CREATE FUNCTION nalu.schema_version()
    RETURNS TABLE (r_version bigint, r_dirty boolean)
    LANGUAGE sql
    STABLE
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT version, dirty FROM nalu.schema_migrations LIMIT 1;
$$;
ALTER FUNCTION nalu.schema_version() OWNER TO {{ .AdminUser }};

-- What the stored incremental state was computed with, and when (no row
-- without a state).
CREATE FUNCTION nalu.get_summary_state()
    RETURNS TABLE (r_features bigint[], r_costs bigint[], r_updated_at timestamptz)
    LANGUAGE sql
    STABLE
    SECURITY DEFINER
    SET search_path = pg_catalog, pg_temp
AS $$
    SELECT features, costs, updated_at FROM nalu.summary_state LIMIT 1;
$$;
ALTER FUNCTION nalu.get_summary_state() OWNER TO {{ .AdminUser }};

REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA nalu FROM PUBLIC;

{{ if .RuntimeUser }}
-- Nothing to do when the service runs as the admin role itself: the owner
-- keeps its rights.
DO $$
BEGIN
    IF '{{ .RuntimeUser }}' = '{{ .AdminUser }}' THEN
        RETURN;
    END IF;

    REVOKE ALL ON ALL TABLES IN SCHEMA nalu FROM {{ .RuntimeUser }};
    REVOKE ALL ON ALL SEQUENCES IN SCHEMA nalu FROM {{ .RuntimeUser }};
    REVOKE ALL ON ALL FUNCTIONS IN SCHEMA nalu FROM {{ .RuntimeUser }};
    REVOKE ALL ON SCHEMA nalu FROM {{ .RuntimeUser }};

    GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};

    -- Pings: stored, listed and exported, deleted up to a time.
    GRANT SELECT, INSERT, DELETE ON nalu.session_features TO {{ .RuntimeUser }};
    GRANT USAGE ON SEQUENCE nalu.session_features_id_seq TO {{ .RuntimeUser }};

    -- Licences, checked features, grants and their uses, written by the
    -- product's services through the storage layer: check-out adds the
    -- licence, the feature and the grant; extension and check-in set the
    -- grant's end and add its uses; listings and exports read them.
    GRANT SELECT, INSERT ON nalu.license TO {{ .RuntimeUser }};
    GRANT USAGE ON SEQUENCE nalu.license_id_seq TO {{ .RuntimeUser }};
    GRANT SELECT, INSERT ON nalu.checked_features TO {{ .RuntimeUser }};
    GRANT USAGE ON SEQUENCE nalu.checked_features_id_seq TO {{ .RuntimeUser }};
    GRANT SELECT, INSERT ON nalu.grants TO {{ .RuntimeUser }};
    GRANT UPDATE (checkin_time, expires_at) ON nalu.grants TO {{ .RuntimeUser }};
    GRANT USAGE ON SEQUENCE nalu.grants_id_seq TO {{ .RuntimeUser }};
    GRANT SELECT, INSERT ON nalu.usages TO {{ .RuntimeUser }};
    GRANT USAGE ON SEQUENCE nalu.usages_id_seq TO {{ .RuntimeUser }};

    -- Computed results, read only.
    GRANT SELECT ON nalu.summary_view TO {{ .RuntimeUser }};
    GRANT SELECT ON nalu.usages_view TO {{ .RuntimeUser }};

    -- The summary reads (run with the caller's rights, over summary_view).
    GRANT EXECUTE ON FUNCTION nalu.get_usage_summary(varchar) TO {{ .RuntimeUser }};
    GRANT EXECUTE ON FUNCTION nalu.get_usage_summary_today() TO {{ .RuntimeUser }};
    GRANT EXECUTE ON FUNCTION nalu.get_num_used_tokens() TO {{ .RuntimeUser }};
    GRANT EXECUTE ON FUNCTION nalu.num_active_sessions() TO {{ .RuntimeUser }};

    -- The owner-run functions: the updater's computations, its stored
    -- cost table and the version row.
    GRANT EXECUTE ON FUNCTION
        nalu.update_summary_incremental(bigint[], bigint[], interval, interval)
        TO {{ .RuntimeUser }};
    GRANT EXECUTE ON FUNCTION nalu.update_usages_summary() TO {{ .RuntimeUser }};
    GRANT EXECUTE ON FUNCTION nalu.get_summary_state() TO {{ .RuntimeUser }};
    GRANT EXECUTE ON FUNCTION nalu.schema_version() TO {{ .RuntimeUser }};
END;
$$;
{{ end }}

COMMIT;
