-- Version 8: session and component of a ping; older pings get empty texts.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

ALTER TABLE nalu.session_features ADD COLUMN session_id varchar NOT NULL DEFAULT '';
ALTER TABLE nalu.session_features ALTER COLUMN session_id DROP DEFAULT;
ALTER TABLE nalu.session_features ADD COLUMN component varchar NOT NULL DEFAULT '';
ALTER TABLE nalu.session_features ALTER COLUMN component DROP DEFAULT;

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
