-- Version 5: grant totals per granted feature id; a grant counts as
-- returned only once its check-in time has passed.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

CREATE OR REPLACE FUNCTION nalu.update_usages_summary()
    RETURNS void
    LANGUAGE plpgsql
    SECURITY DEFINER
AS $$
BEGIN
    TRUNCATE nalu.usages_summary RESTART IDENTITY;

    INSERT INTO nalu.usages_summary (feature_name, total_checkouts, total_checkins, used_checkouts)
        SELECT (SELECT cf.feature_name FROM nalu.checked_features cf
                WHERE cf.id = g.feature_id LIMIT 1),
               count(g.checkout_time),
               count(*) FILTER (WHERE g.checkin_time <= now()),
               coalesce(sum(u.num), 0)
        FROM nalu.grants g
        LEFT JOIN (SELECT grant_id, count(*) AS num FROM nalu.usages GROUP BY grant_id) u
            ON u.grant_id = g.id
        GROUP BY g.feature_id;

    REFRESH MATERIALIZED VIEW nalu.usages_view;
END;
$$;
ALTER FUNCTION nalu.update_usages_summary() OWNER TO {{ .AdminUser }};

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
