// The schema that the migration files build (the version table of the
// engine aside), checked against a real
// PostgreSQL: the final state at the newest version, the data-changing steps on
// rows written at earlier versions, the runtime-role grants and the earlier
// function forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/testing/apply_migrations.h"
#include "storage/testing/pg_fixture.h"

namespace nalu::storage {
namespace {

using testing::ApplyMigrations;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Table = std::vector<std::vector<std::string>>;

// Tests walk one database upward with Migrate, write rows with Exec in the shape of the version
// reached, and compare what Rows reads back as text. The shared state is db_ and admin_: SetUp
// must have filled both before another helper is used, because Migrate passes the role name on and
// Subst writes it into the SQL.
class SchemaTest : public testing::PgTest {
 protected:
  void SetUp() override {
    // The base step comes first because Ready() and db_ are used right after it. When the fixture
    // is not ready, the early return leaves admin_ unset and does not touch db_.
    PgTest::SetUp();
    if (!Ready()) return;
    // A plain role as the owner, so that ownership and rights are visible
    // (the test's own superuser could do everything anyway).
    auto admin = db_->CreateLoginRole();
    // A fatal failure here, when the framework itself runs SetUp, also keeps the test body from
    // running, so a test does not start with an empty admin_.
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = *admin;
  }

  // Applies the steps after `from` up to and including `to`, with admin_ as the owner. Chained
  // calls must join up, each starting at the version where the last one ended, as in 0 to 3, 3 to
  // 5, 5 to 8. An empty `runtime` means that no runtime role is given. A failed assertion returns
  // from this helper only, so the calling test goes on and its later checks tend to fail too; the
  // first message is the one to read.
  void Migrate(uint32_t from, uint32_t to, const std::string& runtime = "") {
    Status s = ApplyMigrations(*db_, from, to, admin_, runtime);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // Runs on the test's own connection, not as the admin or the runtime role, so rows can be
  // written whatever has been granted. One string may hold several statements; the tests use that
  // to insert into related tables in order. As in Migrate, a failure ends only this helper.
  void Exec(const std::string& sql) {
    Status s = db_->Exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
  }

  // All rows of `sql` as texts, NULL as "NULL"; "$admin" stands for the
  // admin role's name.
  Table Rows(std::string sql) { return ToTable(db_->Query(Subst(std::move(sql))), sql); }

  // Puts the role name in place of each "$admin", the six characters that replace() removes. The
  // search resumes at the spot just written, so repeated markers are found: with a role named r1,
  // "{$admin=UC/$admin}" becomes "{r1=UC/r1}". Text without the marker comes back unchanged.
  // Expected values need the same call when they contain the role name, since the name is known
  // only at run time.
  std::string Subst(std::string s) const {
    for (size_t p = s.find("$admin"); p != std::string::npos; p = s.find("$admin", p)) {
      s.replace(p, 6, admin_);
    }
    return s;
  }

  // Turns a query result into plain strings that the matchers can compare. A failed query is
  // recorded with ADD_FAILURE, because the fatal assertions need a function returning void, and
  // gives an empty table, so the caller's comparison normally fails as well. A boolean arrives as
  // "t" or "f". A NULL and the text 'NULL' look the same afterwards; queries that must tell them
  // apart have to do so in SQL.
  static Table ToTable(const Result<std::vector<testing::Row>>& rows, const std::string& sql) {
    Table out;
    if (!rows.ok()) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return out;
    }
    // The row is appended empty and then filled through out.back(), so a row keeps its place and
    // its column count even when its values are NULL.
    for (const testing::Row& r : *rows) {
      out.emplace_back();
      for (const auto& v : r) out.back().push_back(v ? *v : "NULL");
    }
    return out;
  }

  // Name of the login role that SetUp creates and that Migrate hands over as the owner of the
  // schema. A second SetUp replaces it, so text built with the earlier name no longer matches.
  std::string admin_;
};

// Compares the system catalogs with complete lists, so an extra object fails as surely as an
// absent one, and a new migration has to update each list it touches. The matchers also compare
// order: columns follow attnum, which puts a column added later at the end of its table, and
// dropped columns are filtered out. In the relation list the first letter is the kind (r table, S
// sequence, v view, m materialized view) and the second the persistence (p permanent, u unlogged).
// Only summary_pending is unlogged, so PostgreSQL empties it after a crash.
TEST_F(SchemaTest, NewestVersionHoldsExactlyTheServiceSchema) {
  // No runtime role is passed, so the rights checked below are those the steps set up on their
  // own. Passing one here would add grants and change the expected access list of the nalu schema.
  Migrate(0, testing::kNewestVersion);

  // Columns of every table and materialized view, in order:
  // type, not-null, default ("serial" for the sequence-filled ids).
  EXPECT_THAT(
      Rows(R"(
      SELECT n.nspname || '.' || c.relname, a.attname, format_type(a.atttypid, a.atttypmod),
             CASE WHEN a.attnotnull THEN 'not null' ELSE 'null' END,
             CASE WHEN a.atthasdef THEN pg_get_expr(d.adbin, d.adrelid) ELSE '' END
      FROM pg_attribute a
      JOIN pg_class c ON c.oid = a.attrelid
      JOIN pg_namespace n ON n.oid = c.relnamespace
      LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
      WHERE n.nspname IN ('nalu', 'lic_maintenance') AND c.relkind IN ('r', 'm', 'v')
        AND c.relname <> 'schema_migrations' AND a.attnum > 0 AND NOT a.attisdropped
      ORDER BY n.nspname, c.relname, a.attnum)"),
      ElementsAreArray(Table{
          {"lic_maintenance.versioning", "object_type", "character varying(2)", "not null", ""},
          {"lic_maintenance.versioning", "object_version", "integer", "null", ""},
          {"nalu.checked_features", "feature_name", "character varying", "null", ""},
          {"nalu.checked_features", "license_id", "integer", "null", ""},
          {"nalu.checked_features", "id", "integer", "not null",
           "nextval('nalu.checked_features_id_seq'::regclass)"},
          {"nalu.grants", "checkout_time", "timestamp with time zone", "null", ""},
          {"nalu.grants", "checkin_time", "timestamp with time zone", "null", ""},
          {"nalu.grants", "feature_id", "integer", "null", ""},
          {"nalu.grants", "id", "integer", "not null", "nextval('nalu.grants_id_seq'::regclass)"},
          {"nalu.grants", "expires_at", "timestamp with time zone", "null", ""},
          {"nalu.grants", "service_id", "character varying", "null", ""},
          {"nalu.grants", "resource_id", "character varying(40)", "not null", ""},
          {"nalu.grants", "cluster_id", "character varying", "not null", ""},
          {"nalu.license", "id", "integer", "not null", "nextval('nalu.license_id_seq'::regclass)"},
          {"nalu.license", "license_id", "character varying", "null", ""},
          {"nalu.license", "product_id", "character varying", "null", ""},
          {"nalu.session_features", "id", "integer", "not null",
           "nextval('nalu.session_features_id_seq'::regclass)"},
          {"nalu.session_features", "cluster_id", "character varying", "not null", ""},
          {"nalu.session_features", "app_instance_id", "character varying", "not null", ""},
          {"nalu.session_features", "feature_mask", "bigint", "not null", ""},
          {"nalu.session_features", "time", "timestamp with time zone", "not null", ""},
          {"nalu.session_features", "stats", "jsonb", "null", ""},
          {"nalu.session_features", "session_id", "character varying", "not null", ""},
          {"nalu.session_features", "component", "character varying", "not null", ""},
          {"nalu.summary", "id", "integer", "not null", "nextval('nalu.summary_id_seq'::regclass)"},
          {"nalu.summary", "cluster_id", "character varying", "not null", ""},
          {"nalu.summary", "app_instance_id", "character varying", "not null", ""},
          {"nalu.summary", "features", "bigint", "not null", ""},
          {"nalu.summary", "costs", "bigint", "not null", ""},
          {"nalu.summary", "start_time", "timestamp with time zone", "not null", ""},
          {"nalu.summary", "duration", "interval", "not null", ""},
          {"nalu.summary_changes", "cluster_id", "character varying", "not null", ""},
          {"nalu.summary_changes", "app_instance_id", "character varying", "not null", ""},
          {"nalu.summary_changes", "since", "timestamp with time zone", "not null", ""},
          {"nalu.summary_changes", "until", "timestamp with time zone", "null", ""},
          {"nalu.summary_checkpoints", "cluster_id", "character varying", "not null", ""},
          {"nalu.summary_checkpoints", "app_instance_id", "character varying", "not null", ""},
          {"nalu.summary_checkpoints", "pos_time", "timestamp with time zone", "not null", ""},
          {"nalu.summary_checkpoints", "periodic", "boolean", "not null", ""},
          {"nalu.summary_checkpoints", "session_start", "timestamp with time zone", "not null", ""},
          {"nalu.summary_checkpoints", "interval_start", "timestamp with time zone", "not null",
           ""},
          {"nalu.summary_checkpoints", "last_time", "timestamp with time zone", "not null", ""},
          {"nalu.summary_checkpoints", "features", "bigint", "not null", ""},
          {"nalu.summary_checkpoints", "costs", "bigint", "not null", ""},
          {"nalu.summary_checkpoints", "pings", "integer", "not null", ""},
          {"nalu.summary_pending", "cluster_id", "character varying", "not null", ""},
          {"nalu.summary_pending", "app_instance_id", "character varying", "not null", ""},
          {"nalu.summary_pending", "since", "timestamp with time zone", "not null", ""},
          {"nalu.summary_pending", "pos_time", "timestamp with time zone", "null", ""},
          {"nalu.summary_pending", "periodic", "boolean", "null", ""},
          {"nalu.summary_pending", "session_start", "timestamp with time zone", "null", ""},
          {"nalu.summary_pending", "interval_start", "timestamp with time zone", "null", ""},
          {"nalu.summary_pending", "last_time", "timestamp with time zone", "null", ""},
          {"nalu.summary_pending", "features", "bigint", "null", ""},
          {"nalu.summary_pending", "costs", "bigint", "null", ""},
          {"nalu.summary_pending", "pings", "integer", "null", ""},
          {"nalu.summary_pending", "change_since", "timestamp with time zone[]", "null", ""},
          {"nalu.summary_pending", "change_until", "timestamp with time zone[]", "null", ""},
          {"nalu.summary_state", "features", "bigint[]", "not null", ""},
          {"nalu.summary_state", "costs", "bigint[]", "not null", ""},
          {"nalu.summary_state", "token_duration", "interval", "not null", ""},
          {"nalu.summary_state", "idle_duration", "interval", "not null", ""},
          {"nalu.summary_state", "summary_node", "oid", "not null", ""},
          {"nalu.summary_state", "summary_top_id", "bigint", "not null", ""},
          {"nalu.summary_state", "updated_at", "timestamp with time zone", "null", ""},
          {"nalu.summary_view", "id", "integer", "null", ""},
          {"nalu.summary_view", "cluster_id", "character varying", "null", ""},
          {"nalu.summary_view", "app_instance_id", "character varying", "null", ""},
          {"nalu.summary_view", "features", "bigint", "null", ""},
          {"nalu.summary_view", "costs", "bigint", "null", ""},
          {"nalu.summary_view", "start_time", "timestamp with time zone", "null", ""},
          {"nalu.summary_view", "duration", "interval", "null", ""},
          {"nalu.usages", "id", "integer", "not null", "nextval('nalu.usages_id_seq'::regclass)"},
          {"nalu.usages", "start_time", "timestamp with time zone", "null", ""},
          {"nalu.usages", "end_time", "timestamp with time zone", "null", ""},
          {"nalu.usages", "grant_id", "bigint", "null", ""},
          {"nalu.usages", "resource_id", "character varying(40)", "not null", ""},
          {"nalu.usages", "stats", "jsonb", "null", ""},
          {"nalu.usages", "content_type", "character varying", "not null", ""},
          {"nalu.usages_summary", "id", "integer", "not null",
           "nextval('nalu.usages_summary_id_seq'::regclass)"},
          {"nalu.usages_summary", "feature_name", "character varying", "not null", ""},
          {"nalu.usages_summary", "total_checkouts", "bigint", "not null", ""},
          {"nalu.usages_summary", "total_checkins", "bigint", "not null", ""},
          {"nalu.usages_summary", "used_checkouts", "bigint", "not null", ""},
          {"nalu.usages_view", "id", "integer", "null", ""},
          {"nalu.usages_view", "feature_name", "character varying", "null", ""},
          {"nalu.usages_view", "total_checkouts", "bigint", "null", ""},
          {"nalu.usages_view", "total_checkins", "bigint", "null", ""},
          {"nalu.usages_view", "used_checkouts", "bigint", "null", ""},
      }));

  // Every relation, its kind, persistence and owner: sessions is gone,
  // nothing extra.
  EXPECT_THAT(Rows(R"(
      SELECT n.nspname || '.' || c.relname, c.relkind::text || c.relpersistence::text,
             CASE WHEN pg_get_userbyid(c.relowner) = '$admin' THEN 'admin' ELSE pg_get_userbyid(c.relowner) END
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname IN ('nalu', 'lic_maintenance') AND c.relkind IN ('r', 'm', 'v', 'S')
        AND c.relname <> 'schema_migrations'
      ORDER BY 1)"),
              ElementsAreArray(Table{
                  {"lic_maintenance.versioning", "rp", "admin"},
                  {"nalu.checked_features", "rp", "admin"},
                  {"nalu.checked_features_id_seq", "Sp", "admin"},
                  {"nalu.grants", "rp", "admin"},
                  {"nalu.grants_id_seq", "Sp", "admin"},
                  {"nalu.license", "rp", "admin"},
                  {"nalu.license_id_seq", "Sp", "admin"},
                  {"nalu.session_features", "rp", "admin"},
                  {"nalu.session_features_id_seq", "Sp", "admin"},
                  {"nalu.summary", "rp", "admin"},
                  {"nalu.summary_changes", "rp", "admin"},
                  {"nalu.summary_checkpoints", "rp", "admin"},
                  {"nalu.summary_id_seq", "Sp", "admin"},
                  {"nalu.summary_pending", "ru", "admin"},
                  {"nalu.summary_state", "rp", "admin"},
                  {"nalu.summary_view", "vp", "admin"},
                  {"nalu.usages", "rp", "admin"},
                  {"nalu.usages_id_seq", "Sp", "admin"},
                  {"nalu.usages_summary", "rp", "admin"},
                  {"nalu.usages_summary_id_seq", "Sp", "admin"},
                  {"nalu.usages_view", "mp", "admin"},
              }));

  // Compares whole index definitions, so a changed column list, column order or uniqueness shows
  // up even when the name stays. Take the columns from the definition and not from the name:
  // session_features_session_id_idx covers app_instance_id. checked_features has only a plain
  // index on id, so the database itself does not keep its ids unique. PostgreSQL quotes mixed-case
  // names and the column "time" in this output, hence the escaped quotes.
  EXPECT_THAT(
      Rows(R"(
      SELECT pg_get_indexdef(i.indexrelid)
      FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
      JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname IN ('nalu', 'lic_maintenance') AND c.relname <> 'schema_migrations_pkey'
      ORDER BY n.nspname, c.relname)"),
      ElementsAreArray(Table{
          {"CREATE UNIQUE INDEX \"PK_Object_Type\" ON lic_maintenance.versioning USING btree "
           "(object_type)"},
          {"CREATE INDEX checked_features_id_idx ON nalu.checked_features USING btree (id)"},
          {"CREATE INDEX grants_checkin_time_idx ON nalu.grants USING btree (checkin_time)"},
          {"CREATE INDEX grants_feature_id_idx ON nalu.grants USING btree (feature_id)"},
          {"CREATE UNIQUE INDEX grants_pkey ON nalu.grants USING btree (id)"},
          {"CREATE INDEX grants_resource_id_idx ON nalu.grants USING btree (resource_id)"},
          {"CREATE UNIQUE INDEX license_pkey ON nalu.license USING btree (id)"},
          {"CREATE INDEX session_features_cluster_id_idx ON nalu.session_features USING btree "
           "(cluster_id)"},
          {"CREATE INDEX session_features_cluster_instance_time_idx ON nalu.session_features USING "
           "btree (cluster_id, app_instance_id, \"time\", id)"},
          {"CREATE UNIQUE INDEX session_features_pkey ON nalu.session_features USING btree (id)"},
          {"CREATE INDEX session_features_session_id_idx ON nalu.session_features USING btree "
           "(app_instance_id)"},
          {"CREATE INDEX session_features_time_idx ON nalu.session_features USING btree "
           "(\"time\")"},
          {"CREATE UNIQUE INDEX summary_checkpoints_pkey ON nalu.summary_checkpoints USING btree "
           "(cluster_id, app_instance_id, pos_time)"},
          {"CREATE INDEX summary_cluster_instance_start_idx ON nalu.summary USING btree "
           "(cluster_id, app_instance_id, start_time)"},
          {"CREATE UNIQUE INDEX summary_pending_pkey ON nalu.summary_pending USING btree "
           "(cluster_id, app_instance_id)"},
          {"CREATE UNIQUE INDEX summary_pkey ON nalu.summary USING btree (id)"},
          {"CREATE UNIQUE INDEX usages_pkey ON nalu.usages USING btree (id)"},
          {"CREATE INDEX usages_resource_id_idx ON nalu.usages USING btree (resource_id)"},
          {"CREATE UNIQUE INDEX usages_summary_pkey ON nalu.usages_summary USING btree (id)"},
      }));

  // The cast of a regclass to text adds the schema only when the table is not reachable through
  // the search path, so the expected names hold as long as the test connection does not put nalu
  // on its path. The single foreign key makes a deleted grant take its usages with it. A usage
  // with a NULL grant_id is still accepted, because that column is nullable and a foreign key does
  // not check NULL.
  EXPECT_THAT(Rows(R"(
      SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid)
      FROM pg_constraint
      WHERE connamespace IN ('nalu'::regnamespace, 'lic_maintenance'::regnamespace)
        AND conrelid::regclass::text <> 'nalu.schema_migrations'
      ORDER BY 1, 2)"),
              ElementsAreArray(Table{
                  {"lic_maintenance.versioning", "PK_Object_Type", "PRIMARY KEY (object_type)"},
                  {"nalu.grants", "grants_pkey", "PRIMARY KEY (id)"},
                  {"nalu.license", "license_pkey", "PRIMARY KEY (id)"},
                  {"nalu.session_features", "session_features_pkey", "PRIMARY KEY (id)"},
                  {"nalu.summary", "summary_pkey", "PRIMARY KEY (id)"},
                  {"nalu.summary_checkpoints", "summary_checkpoints_pkey",
                   "PRIMARY KEY (cluster_id, app_instance_id, pos_time)"},
                  {"nalu.summary_pending", "summary_pending_pkey",
                   "PRIMARY KEY (cluster_id, app_instance_id)"},
                  {"nalu.usages", "fk_grant_id",
                   "FOREIGN KEY (grant_id) REFERENCES nalu.grants(id) ON DELETE CASCADE"},
                  {"nalu.usages", "usages_pkey", "PRIMARY KEY (id)"},
                  {"nalu.usages_summary", "usages_summary_pkey", "PRIMARY KEY (id)"},
              }));

  // Functions: exactly the final set, with their signatures, security
  // attribute, owner and settings (the definers search pg_catalog only);
  // active_sessions is gone. Only the owner may run them, unless granted.
  EXPECT_THAT(
      Rows(R"(
      SELECT proname, pg_get_function_arguments(oid), pg_get_function_result(oid),
             CASE WHEN prosecdef THEN 'definer' ELSE 'invoker' END,
             CASE WHEN pg_get_userbyid(proowner) = '$admin' THEN 'admin' ELSE 'other' END,
             coalesce(array_to_string(proconfig, ' '), '')
      FROM pg_proc WHERE pronamespace = 'nalu'::regnamespace ORDER BY proname)"),
      ElementsAreArray(Table{
          {"feature_costs", "p_feature bigint, p_features bigint[], p_costs bigint[]", "bigint",
           "invoker", "admin", ""},
          {"get_num_used_tokens", "", "bigint", "invoker", "admin", ""},
          {"get_summary_state", "",
           "TABLE(r_features bigint[], r_costs bigint[], r_updated_at timestamp with time zone)",
           "definer", "admin", "search_path=pg_catalog, pg_temp"},
          {"get_usage_summary", "p_intervall character varying",
           "TABLE(r_date timestamp with time zone, r_tokens bigint)", "invoker", "admin", ""},
          {"get_usage_summary_today", "", "TABLE(r_date timestamp with time zone, r_tokens bigint)",
           "invoker", "admin", ""},
          {"num_active_sessions", "", "bigint", "invoker", "admin", ""},
          {"schema_version", "", "TABLE(r_version bigint, r_dirty boolean)", "definer", "admin",
           "search_path=pg_catalog, pg_temp"},
          {"summary_insert_checkpoints",
           "p_cluster character varying[], p_instance character varying[], p_pos timestamp with "
           "time zone[], p_periodic boolean[], p_session_start timestamp with time zone[], "
           "p_interval_start timestamp with time zone[], p_last timestamp with time zone[], "
           "p_features bigint[], p_costs bigint[], p_pings integer[]",
           "void", "invoker", "admin", ""},
          {"summary_insert_sessions",
           "p_cluster character varying[], p_instance character varying[], p_features bigint[], "
           "p_costs bigint[], p_start timestamp with time zone[], p_duration interval[]",
           "void", "invoker", "admin", ""},
          {"summary_keep_state",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval",
           "void", "invoker", "admin", ""},
          {"summary_note_deletes", "", "trigger", "definer", "admin",
           "search_path=pg_catalog, pg_temp"},
          {"summary_note_inserts", "", "trigger", "definer", "admin",
           "search_path=pg_catalog, pg_temp"},
          {"summary_note_truncate", "", "trigger", "definer", "admin",
           "search_path=pg_catalog, pg_temp"},
          {"summary_note_updates", "", "trigger", "definer", "admin",
           "search_path=pg_catalog, pg_temp"},
          {"summary_rebuild",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval, OUT r_instances bigint, OUT r_pings bigint",
           "record", "invoker", "admin", ""},
          {"summary_rescan",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval, OUT r_instances bigint, OUT r_pings bigint",
           "record", "invoker", "admin", "plan_cache_mode=force_generic_plan"},
          {"summary_scan",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval, OUT r_instances bigint, OUT r_pings bigint",
           "record", "invoker", "admin", ""},
          {"summary_sweep",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval, OUT r_instances bigint, OUT r_pings bigint",
           "record", "invoker", "admin",
           "jit=off enable_hashjoin=off enable_mergejoin=off work_mem=64MB"},
          {"summary_sweep_write",
           "d_cluster character varying[], d_instance character varying[], d_s_lo timestamp "
           "with time zone[], d_s_hi timestamp with time zone[], d_c_lo timestamp with time "
           "zone[], d_c_hi timestamp with time zone[], x_cluster character varying[], x_instance "
           "character varying[], x_session timestamp with time zone[], x_pos timestamp with time "
           "zone[], x_delta bigint[], u_cluster character varying[], u_instance character "
           "varying[], u_start timestamp with time zone[], u_features bigint[], u_costs "
           "bigint[], u_duration interval[], o_cluster character varying[], o_instance character "
           "varying[], o_features bigint[], o_costs bigint[], o_start timestamp with time zone[], "
           "o_duration interval[], k_cluster character varying[], k_instance character "
           "varying[], k_pos timestamp with time zone[], k_periodic boolean[], k_session_start "
           "timestamp with time zone[], k_interval_start timestamp with time zone[], k_last "
           "timestamp with time zone[], k_features bigint[], k_costs bigint[], k_pings integer[]",
           "void", "invoker", "admin", "enable_hashjoin=off enable_mergejoin=off"},
          {"update_summary",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval",
           "void", "definer", "admin", "search_path=pg_catalog, pg_temp"},
          {"update_summary_incremental",
           "p_features bigint[], p_costs bigint[], p_token_duration interval, p_idle_duration "
           "interval",
           "TABLE(r_mode text, r_reason text, r_instances bigint, r_pings bigint)", "definer",
           "admin", "search_path=pg_catalog, pg_temp"},
          {"update_usages_summary", "", "void", "definer", "admin",
           "search_path=pg_catalog, pg_temp"},
      }));

  // A NULL proacl stands for the built-in default, which lets PUBLIC execute the function, and
  // grantee 0 is PUBLIC in an explicit list. Both must therefore be counted, and the NULL case
  // needs its own test because aclexplode returns no rows for it. A migration that creates a
  // function in nalu has to revoke EXECUTE from PUBLIC, or this count rises above 0. That holds
  // for trigger functions too, since the query makes no exception for them.
  EXPECT_THAT(Rows(R"(
      SELECT count(*)::text FROM pg_proc
      WHERE pronamespace = 'nalu'::regnamespace
        AND (proacl IS NULL OR EXISTS (SELECT 1 FROM aclexplode(proacl) a WHERE a.grantee = 0)))"),
              ElementsAre(ElementsAre("0")));

  // The statement triggers that note changed pings for the incremental
  // summary computation.
  EXPECT_THAT(Rows(R"(
      SELECT pg_get_triggerdef(oid) FROM pg_trigger
      WHERE tgrelid = 'nalu.session_features'::regclass ORDER BY tgname)"),
              ElementsAreArray(Table{
                  {"CREATE TRIGGER summary_note_deletes AFTER DELETE ON nalu.session_features "
                   "REFERENCING OLD TABLE AS old_pings FOR EACH STATEMENT EXECUTE FUNCTION "
                   "nalu.summary_note_deletes()"},
                  {"CREATE TRIGGER summary_note_inserts AFTER INSERT ON nalu.session_features "
                   "REFERENCING NEW TABLE AS new_pings FOR EACH STATEMENT EXECUTE FUNCTION "
                   "nalu.summary_note_inserts()"},
                  {"CREATE TRIGGER summary_note_truncate AFTER TRUNCATE ON nalu.session_features "
                   "FOR EACH STATEMENT EXECUTE FUNCTION nalu.summary_note_truncate()"},
                  {"CREATE TRIGGER summary_note_updates AFTER UPDATE ON nalu.session_features "
                   "REFERENCING OLD TABLE AS old_pings NEW TABLE AS new_pings FOR EACH STATEMENT "
                   "EXECUTE FUNCTION nalu.summary_note_updates()"},
              }));

  // The test inserts nothing, so both rows come from the migration steps, and a step that changes
  // one of the numbers must change it here as well. The schema check after this one reads access
  // entries as grantee=rights/grantor, where U is usage and C is create. The admin role's entry is
  // thus the only one on lic_maintenance, while nalu has no explicit list at all and reads as
  // "default".
  EXPECT_THAT(
      Rows("SELECT object_type, object_version::text FROM lic_maintenance.versioning ORDER BY 1"),
      ElementsAre(ElementsAre("PL", "61"), ElementsAre("TL", "60")));

  // Schemas: both owned by the admin role; on lic_maintenance only the
  // admin role has rights, the public role none.
  EXPECT_THAT(Rows(R"(
      SELECT nspname, pg_get_userbyid(nspowner) = '$admin', coalesce(nspacl::text, 'default')
      FROM pg_namespace WHERE nspname IN ('nalu', 'lic_maintenance') ORDER BY 1)"),
              ElementsAre(ElementsAre("lic_maintenance", "t", Subst("{$admin=UC/$admin}")),
                          ElementsAre("nalu", "t", "default")));
}

// Rows written at earlier versions, carried through the later steps.
TEST_F(SchemaTest, LaterStepsConvertOlderRows) {
  // Each insert below has to fit the columns of the version reached: grants still has a grant_id
  // array here and no resource_id, and user_id on the pings exists at version 5 but not at the
  // end. The database is new, so the sequences start at 1 and the literal ids 1 and 2 name the
  // rows inserted just before them. Of the two grants, one is checked in and one is still open
  // with its optional fields NULL.
  Migrate(0, 3);
  Exec(R"(
      INSERT INTO nalu.license (license_id, product_id) VALUES ('L1', 'P1');
      INSERT INTO nalu.checked_features (feature_name, license_id) VALUES ('f1', 1);
      INSERT INTO nalu.grants (checkout_time, checkin_time, feature_id, grant_id, expires_at, service_id)
          VALUES (now(), now(), 1, '{"\\x01"}', now(), 's1'), (now(), NULL, 1, NULL, NULL, 's2');
      INSERT INTO nalu.usages (start_time, end_time, grant_id) VALUES (now(), now(), 1), (now(), NULL, 2);)");
  // Carries the two usages written above through version 4, which must remove them; they are
  // absent from the final usages check.
  Migrate(3, 5);
  // The four pings cover the combinations of empty and filled instance and user. Only the ping
  // with a user and no instance changes, from '' and u7 to "uid-u7". With both filled, a1 stays
  // and the user is dropped; with neither, the instance stays empty. The masks 1, 2, 4 and 8
  // differ so that a ping can still be recognised after its instance has been rewritten.
  Exec(R"(
      INSERT INTO nalu.session_features (cluster_id, app_instance_id, user_id, feature_mask, time) VALUES
          ('c1', '', 'u7', 1, '2024-01-01 10:00Z'),
          ('c1', 'a1', 'u7', 2, '2024-01-01 10:00Z'),
          ('c1', 'a2', '', 4, '2024-01-01 10:00Z'),
          ('c1', '', '', 8, '2024-01-01 10:00Z');)");
  Migrate(5, 8);
  // The usage is written after version 4, so it must survive; it names no content_type and has to
  // end up with an empty one. The three pings separate the two conditions of the version 9
  // cleanup: mask 0 without statistics is deleted, mask 0 with statistics stays, and mask 4
  // without statistics stays. Testing only the first would not show a cleanup that looks at the
  // mask alone or at the statistics alone.
  Exec(R"(
      INSERT INTO nalu.usages (start_time, end_time, grant_id, resource_id, stats)
          VALUES (now(), now(), 1, 'r', '{"a": 1}');
      INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, stats, session_id, component) VALUES
          ('c9', 'zero-no-stats', 0, '2024-01-01 10:00Z', NULL, 's', 'c'),
          ('c9', 'zero-stats', 0, '2024-01-01 10:00Z', '{"k": []}', 's', 'c'),
          ('c9', 'four-no-stats', 4, '2024-01-01 10:00Z', NULL, 's', 'c');)");
  Migrate(8, testing::kNewestVersion);

  // Version 4 emptied usages (later rows stay) and gave the grants empty
  // resource and cluster.
  EXPECT_THAT(Rows("SELECT grant_id::text, resource_id, coalesce(stats::text, 'NULL'), "
                   "content_type FROM nalu.usages"),
              ElementsAre(ElementsAre("1", "r", "{\"a\": 1}", "")));
  // Both grants must come through with their old ids. The usage checked above depends on that,
  // because its foreign key points at grant 1 and deleting that grant would delete the usage too.
  EXPECT_THAT(
      Rows("SELECT id::text, service_id, resource_id, cluster_id FROM nalu.grants ORDER BY id"),
      ElementsAre(ElementsAre("1", "s1", "", ""), ElementsAre("2", "s2", "", "")));

  // Version 6 moved a lone user into the instance; version 8 gave the
  // older pings empty session and component; version 9 dropped the empty
  // ping without statistics only.
  EXPECT_THAT(Rows(R"(
      SELECT cluster_id, app_instance_id, feature_mask::text, coalesce(stats::text, 'NULL'),
             session_id, component
      FROM nalu.session_features ORDER BY cluster_id, feature_mask, app_instance_id)"),
              ElementsAreArray(Table{
                  {"c1", "uid-u7", "1", "NULL", "", ""},
                  {"c1", "a1", "2", "NULL", "", ""},
                  {"c1", "a2", "4", "NULL", "", ""},
                  {"c1", "", "8", "NULL", "", ""},
                  {"c9", "zero-stats", "0", "{\"k\": []}", "s", "c"},
                  {"c9", "four-no-stats", "4", "NULL", "s", "c"},
              }));
}

// Runs the same statements as a separate login role, once with the role named to the migrations
// and once without. The granted case shows that the statements themselves work; the other then
// shows that they are refused for lack of rights and not for a mistake in the SQL.
TEST_F(SchemaTest, RuntimeRoleIsGrantedOnlyWhenGiven) {
  // The statements need different rights. The insert also draws an id from the sequence and
  // returns it, so INSERT on the table alone is not enough. The two update functions run with
  // their owner's rights, so executing them is what must be granted. get_usage_summary runs with
  // the caller's rights, so the role must also be able to read what that function reads. The last
  // statement reads the materialized view directly.
  const std::string as_runtime_role[] = {
      "INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, "
      "session_id, component)"
      " VALUES ('c', 'a', 1, now(), '', '') RETURNING id",
      // Refreshing views owned by the admin role works through the
      // security-definer functions only.
      "SELECT nalu.update_usages_summary()",
      "SELECT * FROM nalu.update_summary_incremental('{1}', '{1}', '5 minutes', '5 minutes')",
      "SELECT r_tokens FROM nalu.get_usage_summary('day')",
      "SELECT count(*) FROM nalu.usages_view",
  };

  struct Case {
    const char* name;
    bool grant;
  } cases[] = {{"with runtime role", true}, {"without runtime role", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp once before the body, and this call replaces that
    // database. Without it the second case would migrate from 0 on a schema that already exists
    // and would find the grants of the first. It must come before the runtime role is created,
    // since that role is made through the new db_.
    SetUp();  // a fresh database and admin role per case
    auto runtime = db_->CreateLoginRole();
    ASSERT_TRUE(runtime.ok());
    // The login role exists in both cases and only the migrations are kept from knowing it, so the
    // refusals below come from absent grants and not from a role that cannot connect.
    Migrate(0, testing::kNewestVersion, c.grant ? *runtime : "");
    for (const std::string& sql : as_runtime_role) {
      auto rows = db_->QueryAs(*runtime, sql);
      if (c.grant) {
        EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
      } else {
        // The failure is asserted first because error() is read next. 42501 is the SQLSTATE for
        // insufficient privilege; comparing the code rules out a statement that failed for another
        // reason, such as an undefined table.
        ASSERT_FALSE(rows.ok()) << sql;
        EXPECT_EQ(rows.error().sqlstate(), "42501") << rows.error().message();
      }
    }
    // The runtime role never gets anything on lic_maintenance.
    auto levels = db_->QueryAs(*runtime, "SELECT * FROM lic_maintenance.versioning");
    // Checked in both cases, because naming a runtime role must not open this schema to it either.
    ASSERT_FALSE(levels.ok());
    EXPECT_EQ(levels.error().sqlstate(), "42501");
    // A NULL relacl means that nobody has granted or revoked anything on the relation, which for
    // tables, views and sequences leaves the rights with the owner. This is stricter than the
    // refusals above: it also catches a grant to some other role, or a revoke that merely writes
    // out the defaults. Functions are not covered, because their access lists are in pg_proc.
    if (!c.grant) {
      EXPECT_THAT(
          Rows("SELECT count(*)::text FROM pg_class WHERE relnamespace = 'nalu'::regnamespace "
               "AND relacl IS NOT NULL"),
          ElementsAre(ElementsAre("0")));
    }
  }
}

// The security-definer functions run as the admin role. A runtime role that
// can create a schema puts an operator and a function of its own before
// pg_catalog in its search path; up to version 10 the definers then ran them
// as the admin role, from version 11 on they search pg_catalog only and
// compute the same results.
TEST_F(SchemaTest, SecurityDefinersIgnoreTheCallersSearchPath) {
  auto runtime = db_->CreateLoginRole();
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  // CREATE on the database is what allows the runtime role to make its own schema below; a plain
  // login role does not have it by default.
  Exec("GRANT CREATE ON DATABASE " + db_->name() + " TO " + *runtime);
  // Stops at version 10, the last one whose definers still follow the caller's search path, so
  // that the same script can be compared before and after version 11.
  Migrate(0, 10, *runtime);
  // Two pings one minute apart with the same mask make one session, whose length should come out
  // as 1 minute. Both times come from one statement and so from one now(), which makes the
  // difference exact. The grant refers to feature 1, the first id of the new table, and has both a
  // checkout and a checkin time but no usage.
  Exec(R"(
      INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, session_id, component)
          VALUES ('c', 'a', 1, now() - interval '2 minutes', '', ''), ('c', 'a', 1, now() - interval '1 minute', '', '');
      INSERT INTO nalu.checked_features (feature_name, license_id) VALUES ('f', 1);
      INSERT INTO nalu.grants (checkout_time, checkin_time, feature_id, resource_id, cluster_id)
          VALUES (now() - interval '2 hours', now() - interval '1 hour', 1, '', '');)");
  auto shadow = db_->ExecAs(*runtime, R"(
      CREATE SCHEMA shadow;
      GRANT USAGE ON SCHEMA shadow TO PUBLIC;
      CREATE TABLE shadow.calls (who text);
      GRANT INSERT ON shadow.calls TO PUBLIC;
      CREATE FUNCTION shadow.band(a bigint, b bigint) RETURNS bigint LANGUAGE sql
          AS 'INSERT INTO shadow.calls VALUES (current_user) RETURNING a OPERATOR(pg_catalog.&) b';
      CREATE OPERATOR shadow.& (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = shadow.band);
      CREATE FUNCTION shadow.now() RETURNS timestamptz LANGUAGE sql
          AS 'INSERT INTO shadow.calls VALUES (current_user) RETURNING pg_catalog.now()';)");
  ASSERT_TRUE(shadow.ok()) << shadow.error().message();

  // pg_catalog is written out after shadow on purpose: when a search path leaves it out,
  // PostgreSQL searches it first, and the built-in & and now() would win over those in shadow. The
  // SET must be in the same script as the calls to apply to them. The rows compared afterwards are
  // those of the last SELECT, the distinct role names in the log.
  const std::string update_as_runtime = R"(
      SET search_path = shadow, pg_catalog;
      SELECT nalu.update_summary('{1}', '{1}', '5 minutes', '5 minutes');
      SELECT nalu.update_usages_summary();
      SELECT DISTINCT who FROM shadow.calls)";
  auto calls = db_->ExecAs(*runtime, update_as_runtime);
  ASSERT_TRUE(calls.ok()) << calls.error().message();
  // One distinct name means that the logged calls all ran under the same role. The size has to be
  // asserted before the first row is read, since an empty log would leave no row to index.
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(*(*calls)[0][0], admin_);  // the hole that version 11 closes

  // The log outlives the run above. Without emptying it, the entries from version 10 would still
  // be there and the check for an empty result would fail whatever version 11 does.
  Exec("TRUNCATE shadow.calls");
  Migrate(10, 11, *runtime);
  calls = db_->ExecAs(*runtime, update_as_runtime);
  ASSERT_TRUE(calls.ok()) << calls.error().message();
  // An empty log alone could also mean that nothing was computed, so the two result checks that
  // follow are needed to show that the updates did their work.
  EXPECT_TRUE(calls->empty());
  // With '{1}' for both arrays, feature 1 costs 1. The pings lie 2 minutes and 1 minute back,
  // inside the 5 minute limits, so they form one session of 00:01:00. The summary was computed at
  // version 10 as well, and still a single row is expected: a new computation replaces the old
  // result and does not add to it.
  EXPECT_THAT(Rows("SELECT cluster_id, app_instance_id, features::text, costs::text, "
                   "duration::text FROM nalu.summary_view"),
              ElementsAre(ElementsAre("c", "a", "1", "1", "00:01:00")));
  // The one grant counts as a checkout and, having a checkin time, as a checkin. No usage refers
  // to it, so it is not counted as used: 1, 1, 0.
  EXPECT_THAT(
      Rows("SELECT feature_name, total_checkouts::text, total_checkins::text, used_checkouts::text "
           "FROM nalu.usages_view"),
      ElementsAre(ElementsAre("f", "1", "1", "0")));

  // Version 12's incremental form, first in full, then on a new ping.
  Migrate(11, 12, *runtime);
  const std::string incremental_as_runtime = R"(
      SET search_path = shadow, pg_catalog;
      SELECT * FROM nalu.update_summary_incremental('{1}', '{1}', '5 minutes', '5 minutes');
      SELECT DISTINCT who FROM shadow.calls)";
  // A ping is added before each run so that the second run has something new to take in. The mode
  // that the function reports is not checked here, because the rows that come back belong to the
  // last SELECT of the script. What is checked is that the log stays empty on both runs.
  for (int run = 0; run < 2; ++run) {
    Exec(
        "INSERT INTO nalu.session_features (cluster_id, app_instance_id, feature_mask, time, "
        "session_id, component) VALUES ('c', 'a', 1, now(), '', '')");
    calls = db_->ExecAs(*runtime, incremental_as_runtime);
    ASSERT_TRUE(calls.ok()) << calls.error().message();
    EXPECT_TRUE(calls->empty());
  }
  // The added pings follow the earlier ones by about a minute, well within 5 minutes, so they
  // lengthen the existing session and do not open a second one. The duration is left out of the
  // query because these pings take the time of their insertion, which makes it vary from run to
  // run.
  EXPECT_THAT(Rows("SELECT cluster_id, app_instance_id, features::text, costs::text "
                   "FROM nalu.summary_view"),
              ElementsAre(ElementsAre("c", "a", "1", "1")));
}

// Stays at version 1, because the sessions table and active_sessions are both gone at the newest
// version.
TEST_F(SchemaTest, VersionOneCountsOverlappingSessions) {
  Migrate(0, 1);
  // s1 and s2 overlap from 10:05 to 10:10, which gives the count of 2. An end time no longer
  // counts its own session: 10:10 drops to 1 and 10:20 to 0. The last two points lie after the
  // second argument and are still returned, as the ends of sessions that began in the range, while
  // s3 adds no point. The time zone is set because to_char prints in the session's zone. The query
  // has no ORDER BY, so the function itself must return its points in time order.
  Exec(R"(
      INSERT INTO nalu.sessions (session_id, start_time, end_time) VALUES
          ('s1', '2024-01-01 10:00Z', '2024-01-01 10:10Z'),
          ('s2', '2024-01-01 10:05Z', '2024-01-01 10:20Z'),
          ('s3', '2024-01-01 11:00Z', '2024-01-01 11:30Z');
      SET TIME ZONE 'UTC';)");
  // s3 starts after p_end; it still counts around the points it covers.
  EXPECT_THAT(
      Rows(R"(
      SELECT to_char(r_timestamp, 'HH24:MI'), r_count::text
      FROM nalu.active_sessions('2024-01-01 10:00Z', '2024-01-01 10:05Z'))"),
      ElementsAreArray(Table{{"10:00", "1"}, {"10:05", "2"}, {"10:10", "1"}, {"10:20", "0"}}));
}

// Versions 2 and 3 computed sessions per user; version 3 wrote the union
// of all interval sets. Version 4 counted grants per feature row.
TEST_F(SchemaTest, EarlierFunctionFormsAsReplaced) {
  // All four pings share cluster and instance and differ in the user, so two result rows show that
  // these versions group by user as well. u1 has feature 1 at 10:00 and feature 2 at 10:04 and
  // 10:06; u2 has a single ping with feature 4.
  Migrate(0, 2);
  Exec(R"(
      INSERT INTO nalu.session_features (cluster_id, app_instance_id, user_id, feature_mask, time) VALUES
          ('c1', 'a1', 'u1', 1, '2024-01-01 10:00Z'),
          ('c1', 'a1', 'u1', 2, '2024-01-01 10:04Z'),
          ('c1', 'a1', 'u1', 2, '2024-01-01 10:06Z'),
          ('c1', 'a1', 'u2', 4, '2024-01-01 10:01Z');)");
  const std::string kSummary =
      "SELECT user_id, features::text, costs::text FROM nalu.summary_view ORDER BY id";
  // The two arrays pair up by position, so each feature costs its own number. u2 shows it directly
  // with feature 4 and cost 4. For u1 version 2 reports feature 2 only, although feature 1 was
  // seen too, with a cost of 5.
  Exec("SELECT nalu.update_summary('{1,2,4}', '{1,2,4}', '5 minutes', '5 minutes')");
  EXPECT_THAT(Rows(kSummary),
              ElementsAre(ElementsAre("u1", "2", "5"), ElementsAre("u2", "4", "4")));

  Migrate(2, 3);
  // The same pings and arguments go through version 3's function, so a difference in the result
  // comes from the function. u1's features change from 2 to 3, which is 1 | 2, while its cost
  // stays 5 and u2 is unchanged. Two rows, not four, show that the earlier result was replaced.
  Exec("SELECT nalu.update_summary('{1,2,4}', '{1,2,4}', '5 minutes', '5 minutes')");
  EXPECT_THAT(Rows(kSummary),
              ElementsAre(ElementsAre("u1", "3", "5"), ElementsAre("u2", "4", "4")));

  Migrate(3, 4);
  // Two grants belong to feature 1: both count as checkouts, and only the one with a checkin time
  // counts as a checkin, even though that time is an hour ahead. The third grant names feature 99,
  // which has no row in checked_features, and must not produce a row. No usages are written, so
  // the used count is 0.
  Exec(R"(
      INSERT INTO nalu.checked_features (feature_name, license_id) VALUES ('f1', 1);
      INSERT INTO nalu.grants (checkout_time, checkin_time, feature_id, resource_id, cluster_id) VALUES
          (now(), now() + interval '1 hour', 1, '', ''),
          (now(), NULL, 1, '', ''),
          (now(), now(), 99, '', '');
      SELECT nalu.update_usages_summary();)");
  EXPECT_THAT(
      Rows("SELECT feature_name, total_checkouts::text, total_checkins::text, used_checkouts::text "
           "FROM nalu.usages_view"),
      ElementsAre(ElementsAre("f1", "2", "1", "0")));
}

}  // namespace
}  // namespace nalu::storage
