-- Version 4: per-feature grant totals, resource and cluster of a grant,
-- and uses that record only what services reported.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

CREATE TABLE nalu.usages_summary (
    id serial NOT NULL PRIMARY KEY,
    feature_name varchar NOT NULL,
    total_checkouts bigint NOT NULL,
    total_checkins bigint NOT NULL,
    used_checkouts bigint NOT NULL
);
ALTER TABLE nalu.usages_summary OWNER TO {{ .AdminUser }};

CREATE MATERIALIZED VIEW nalu.usages_view AS SELECT * FROM nalu.usages_summary;
ALTER MATERIALIZED VIEW nalu.usages_view OWNER TO {{ .AdminUser }};

-- Rebuilds nalu.usages_summary: one row per checked feature that has grants.
CREATE FUNCTION nalu.update_usages_summary()
    RETURNS void
    LANGUAGE plpgsql
    SECURITY DEFINER
AS $$
BEGIN
    TRUNCATE nalu.usages_summary RESTART IDENTITY;

    INSERT INTO nalu.usages_summary (feature_name, total_checkouts, total_checkins, used_checkouts)
        SELECT cf.feature_name,
               count(g.checkout_time),
               count(g.checkin_time),
               coalesce(sum(u.num), 0)
        FROM nalu.checked_features cf
        JOIN nalu.grants g ON g.feature_id = cf.id
        LEFT JOIN (SELECT grant_id, count(*) AS num FROM nalu.usages GROUP BY grant_id) u
            ON u.grant_id = g.id
        GROUP BY cf.id, cf.feature_name;

    REFRESH MATERIALIZED VIEW nalu.usages_view;
END;
$$;
ALTER FUNCTION nalu.update_usages_summary() OWNER TO {{ .AdminUser }};

ALTER TABLE nalu.grants DROP COLUMN grant_id;

ALTER TABLE nalu.grants ADD COLUMN resource_id varchar(40);
ALTER TABLE nalu.grants ADD COLUMN cluster_id varchar;
UPDATE nalu.grants SET resource_id = '', cluster_id = '';
ALTER TABLE nalu.grants ALTER COLUMN resource_id SET NOT NULL;
ALTER TABLE nalu.grants ALTER COLUMN cluster_id SET NOT NULL;

CREATE INDEX grants_resource_id_idx ON nalu.grants USING btree (resource_id);

-- The rows kept so far were derived from check-outs, not reported uses.
DELETE FROM nalu.usages;

ALTER TABLE nalu.usages ADD COLUMN resource_id varchar(40);
UPDATE nalu.usages SET resource_id = '';
ALTER TABLE nalu.usages ALTER COLUMN resource_id SET NOT NULL;

CREATE INDEX usages_resource_id_idx ON nalu.usages USING btree (resource_id);

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
