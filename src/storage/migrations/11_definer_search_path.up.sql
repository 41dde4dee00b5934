-- Version 11: the two security-definer functions run with a fixed search
-- path, so that a caller's search path cannot put its own operators or
-- functions in place of those in pg_catalog while they run as the admin
-- role. Every name in their bodies is either schema-qualified (nalu.*) or
-- one of pg_catalog's; pg_temp comes last so that it is never searched
-- before them.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

ALTER FUNCTION nalu.update_summary(bigint[], bigint[], interval, interval)
    SET search_path = pg_catalog, pg_temp;
ALTER FUNCTION nalu.update_usages_summary()
    SET search_path = pg_catalog, pg_temp;

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
