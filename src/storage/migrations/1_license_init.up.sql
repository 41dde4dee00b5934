-- Version 1: licences, checked features, grants, uses, sessions and pings,
-- the maintenance level table and the session-overlap function.
BEGIN;

SET statement_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET check_function_bodies = false;
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS nalu;
ALTER SCHEMA nalu OWNER TO {{ .AdminUser }};

CREATE TABLE nalu.license (
    id serial NOT NULL,
    license_id varchar,
    product_id varchar,
    CONSTRAINT license_pkey PRIMARY KEY (id)
);
ALTER TABLE nalu.license OWNER TO {{ .AdminUser }};

CREATE TABLE nalu.checked_features (
    feature_name varchar,
    license_id integer,
    id serial NOT NULL
);
ALTER TABLE nalu.checked_features OWNER TO {{ .AdminUser }};

CREATE TABLE nalu.grants (
    checkout_time timestamptz,
    checkin_time timestamptz,
    feature_id integer,
    id serial NOT NULL,
    grant_id bytea[],
    expires_at timestamptz,
    service_id varchar
);
ALTER TABLE nalu.grants ADD PRIMARY KEY (id);
ALTER TABLE nalu.grants OWNER TO {{ .AdminUser }};

CREATE TABLE nalu.usages (
    id serial NOT NULL PRIMARY KEY,
    start_time timestamptz,
    end_time timestamptz,
    grant_id bigint,
    CONSTRAINT fk_grant_id FOREIGN KEY (grant_id)
        REFERENCES nalu.grants (id) ON DELETE CASCADE
);
ALTER TABLE nalu.usages OWNER TO {{ .AdminUser }};

CREATE TABLE nalu.sessions (
    id serial NOT NULL PRIMARY KEY,
    session_id varchar NOT NULL,
    start_time timestamptz NOT NULL,
    end_time timestamptz NOT NULL
);
ALTER TABLE nalu.sessions OWNER TO {{ .AdminUser }};

CREATE TABLE nalu.session_features (
    id serial NOT NULL PRIMARY KEY,
    cluster_id varchar NOT NULL,
    session_id varchar NOT NULL,
    feature_mask bigint NOT NULL,
    time timestamptz NOT NULL
);
ALTER TABLE nalu.session_features OWNER TO {{ .AdminUser }};

-- Fails when the schema exists already: it belongs to this service alone.
CREATE SCHEMA lic_maintenance;
ALTER SCHEMA lic_maintenance OWNER TO {{ .AdminUser }};

CREATE TABLE lic_maintenance.versioning (
    object_type varchar(2) NOT NULL,
    object_version integer,
    CONSTRAINT "PK_Object_Type" PRIMARY KEY (object_type)
);
ALTER TABLE lic_maintenance.versioning OWNER TO {{ .AdminUser }};

REVOKE ALL ON SCHEMA lic_maintenance FROM PUBLIC;
REVOKE ALL ON SCHEMA lic_maintenance FROM {{ .AdminUser }};
GRANT ALL ON SCHEMA lic_maintenance TO {{ .AdminUser }};

INSERT INTO lic_maintenance.versioning (object_type, object_version)
    VALUES ('TL', 0), ('PL', 0);
UPDATE lic_maintenance.versioning SET object_version = 59
    WHERE object_type IN ('TL', 'PL');

CREATE INDEX grants_checkin_time_idx ON nalu.grants USING btree (checkin_time);
CREATE INDEX grants_feature_id_idx ON nalu.grants USING btree (feature_id);
CREATE INDEX checked_features_id_idx ON nalu.checked_features USING btree (id);
CREATE INDEX sessions_start_time_idx ON nalu.sessions USING btree (start_time);
CREATE INDEX sessions_end_time_idx ON nalu.sessions USING btree (end_time);
CREATE INDEX sessions_session_id_idx ON nalu.sessions USING btree (session_id);
CREATE INDEX session_features_time_idx ON nalu.session_features USING btree (time);
CREATE INDEX session_features_session_id_idx ON nalu.session_features USING btree (session_id);
CREATE INDEX session_features_cluster_id_idx ON nalu.session_features USING btree (cluster_id);

-- For each session starting in [p_start, p_end], in order of start: the
-- start with the number of sessions open at that moment (ends included),
-- and the end with the number of sessions strictly around it.
CREATE FUNCTION nalu.active_sessions(p_start timestamptz, p_end timestamptz)
    RETURNS TABLE (r_timestamp timestamptz, r_count bigint)
    LANGUAGE plpgsql
AS $$
DECLARE
    s record;
BEGIN
    CREATE TEMPORARY TABLE IF NOT EXISTS active_session_points (
        point timestamptz,
        num bigint
    ) ON COMMIT DROP;
    TRUNCATE active_session_points;

    FOR s IN
        SELECT start_time, end_time FROM nalu.sessions
        WHERE start_time BETWEEN p_start AND p_end
        ORDER BY start_time
    LOOP
        INSERT INTO active_session_points
            SELECT s.start_time, count(*) FROM nalu.sessions o
            WHERE o.start_time <= s.start_time AND s.start_time <= o.end_time;
        INSERT INTO active_session_points
            SELECT s.end_time, count(*) FROM nalu.sessions o
            WHERE o.start_time < s.end_time AND s.end_time < o.end_time;
    END LOOP;

    RETURN QUERY SELECT p.point, p.num FROM active_session_points p ORDER BY p.point;
END;
$$;
ALTER FUNCTION nalu.active_sessions(timestamptz, timestamptz) OWNER TO {{ .AdminUser }};

{{ if .RuntimeUser }}
GRANT USAGE ON SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL TABLES IN SCHEMA nalu TO {{ .RuntimeUser }};
GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO {{ .RuntimeUser }};
{{ end }}

COMMIT;
