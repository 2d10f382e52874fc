#include "db/kept.h"

#include <string>
#include <vector>

#include "db/database.h"
#include "db/schema.h"

namespace karuv::db {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS catalogue_counts (\n"
    "  uid INTEGER(11) NOT NULL,\n"
    "  drive_id INTEGER(11) NOT NULL,\n"
    "  grp TEXT NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  type TEXT NOT NULL,\n"
    "  n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (uid, drive_id, grp, key, type)\n"
    ") WITHOUT ROWID";

// Which counted lists a row belongs to: the group, its key and the
// condition as the lists select them, with "R." for the row (NEW or OLD in a
// trigger, nothing when the table itself is counted).
struct Group {
  const char* grp;
  const char* key;
  const char* when;
};
constexpr Group kGroups[] = {
    {"p", "p_file_id", "R.status=1"},
    {"c", "category", "R.status=1"},
    {"f", "category", "R.status=1 AND R.favorite=1"},
    {"t", "category", "R.status=0 AND R.p_file_id='trash' AND R.deep=0"},
};

std::string Of(const char* when, const std::string& row) {
  std::string out;
  for (const char* c = when; *c; ++c) {
    if (c[0] == 'R' && c[1] == '.') {
      out += row;
      ++c;
      if (!row.empty()) out += '.';
    } else {
      out += *c;
    }
  }
  return out;
}

// The statements of a trigger that add `sign` (+1 or -1) to the counts of `row`.
std::string Bump(const std::string& row, int sign) {
  std::string out;
  for (const Group& g : kGroups) {
    out += "INSERT INTO catalogue_counts (uid,drive_id,grp,key,type,n) SELECT " + row + ".uid," + row + ".drive_id,'" +
           g.grp + "'," + row + "." + g.key + "," + row + ".type," + std::to_string(sign) + " WHERE " +
           Of(g.when, row) + " ON CONFLICT (uid,drive_id,grp,key,type) DO UPDATE SET n=n+excluded.n;\n";
  }
  return out;
}

// The columns a count depends on.
constexpr const char* kCounted = "uid,drive_id,p_file_id,status,category,type,favorite,deep";

std::string Changed() {
  std::string out;
  std::string cols = kCounted;
  size_t start = 0;
  while (start <= cols.size()) {
    size_t end = cols.find(',', start);
    if (end == std::string::npos) end = cols.size();
    const std::string c = cols.substr(start, end - start);
    if (!out.empty()) out += " OR ";
    out += "OLD." + c + " IS NOT NEW." + c;
    start = end + 1;
  }
  return out;
}

struct Trigger {
  const char* name;
  std::string sql;
};

std::vector<Trigger> Triggers() {
  return {
      {"catalogue_counts_insert",
       "CREATE TRIGGER catalogue_counts_insert AFTER INSERT ON karuv_files BEGIN\n" + Bump("NEW", 1) + "END"},
      {"catalogue_counts_delete",
       "CREATE TRIGGER catalogue_counts_delete AFTER DELETE ON karuv_files BEGIN\n" + Bump("OLD", -1) + "END"},
      {"catalogue_counts_update", std::string("CREATE TRIGGER catalogue_counts_update AFTER UPDATE OF ") + kCounted +
                                      " ON karuv_files WHEN " + Changed() + " BEGIN\n" + Bump("OLD", -1) +
                                      Bump("NEW", 1) + "END"},
  };
}

// The table of names for substring searches: the names of karuv_files
// split into every run of three characters (FTS5's trigram tokenizer,
// case-folded as LIKE is for ASCII), with the rows' ids and no copy of the
// names; `detail=none` keeps no positions, which LIKE does not need.
constexpr const char* kCreateNames =
    "CREATE VIRTUAL TABLE IF NOT EXISTS catalogue_names USING fts5("
    "name, content='karuv_files', content_rowid='id', tokenize='trigram', detail=none)";

std::vector<Trigger> NameTriggers() {
  return {
      {"catalogue_names_insert",
       "CREATE TRIGGER catalogue_names_insert AFTER INSERT ON karuv_files BEGIN\n"
       "INSERT INTO catalogue_names (rowid,name) VALUES (NEW.id,NEW.name);\nEND"},
      {"catalogue_names_delete",
       "CREATE TRIGGER catalogue_names_delete AFTER DELETE ON karuv_files BEGIN\n"
       "INSERT INTO catalogue_names (catalogue_names,rowid,name) VALUES ('delete',OLD.id,OLD.name);\nEND"},
      {"catalogue_names_update",
       "CREATE TRIGGER catalogue_names_update AFTER UPDATE OF id,name ON karuv_files "
       "WHEN OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name BEGIN\n"
       "INSERT INTO catalogue_names (catalogue_names,rowid,name) VALUES ('delete',OLD.id,OLD.name);\n"
       "INSERT INTO catalogue_names (rowid,name) VALUES (NEW.id,NEW.name);\nEND"},
  };
}

bool AllInPlace(SQLite::Database& db, const std::vector<Trigger>& triggers) {
  SQLite::Statement st(db,
                       "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND tbl_name='karuv_files' AND name=?");
  for (const Trigger& t : triggers) {
    st.reset();
    st.bind(1, t.name);
    if (!st.executeStep() || st.getColumn(0).getInt64() != 1) return false;
  }
  return true;
}

// Makes `triggers` after `fill` in one transaction unless they are all there.
template <typename Fill>
void Keep(SQLite::Database& db, const std::vector<Trigger>& triggers, Fill fill) {
  if (AllInPlace(db, triggers)) return;
  SQLite::Transaction tx(db);
  for (const Trigger& t : triggers) db.exec(std::string("DROP TRIGGER IF EXISTS ") + t.name);
  fill();
  for (const Trigger& t : triggers) db.exec(t.sql);
  tx.commit();
}

}  // namespace

int64_t CountedRows(SQLite::Database& db, const Param& uid, const Param& drive_id, const char* grp,
                    const std::optional<std::string>& key, const char* type) {
  std::vector<Param> p = {uid, drive_id, std::string_view(grp)};
  std::string sql = "SELECT COALESCE(SUM(n),0) FROM catalogue_counts WHERE uid=? AND drive_id=? AND grp=?";
  if (key) {
    sql += " AND key=?";
    p.push_back(*key);
  }
  if (type) {
    sql += " AND type=?";
    p.push_back(std::string_view(type));
  }
  Stmt st(db, sql);
  BindAll(*st, p);
  return st->executeStep() ? st->getColumn(0).getInt64() : 0;
}

bool EnsureKept(SQLite::Database& db, std::string* err) {
  try {
    std::string probe_err;
    if (!TableExists(db, "karuv_files", &probe_err)) {  // made with the other tables later
      if (!probe_err.empty() && err) *err = probe_err;
      return probe_err.empty();
    }
    Keep(db, Triggers(), [&] {
      db.exec(kCreateTable);
      db.exec("DELETE FROM catalogue_counts");
      for (const Group& g : kGroups) {
        db.exec(std::string("INSERT INTO catalogue_counts (uid,drive_id,grp,key,type,n) SELECT uid,drive_id,'") +
                g.grp + "'," + g.key + ",type,count(*) FROM karuv_files WHERE " + Of(g.when, "") +
                " GROUP BY uid,drive_id," + g.key + ",type");
      }
    });
    Keep(db, NameTriggers(), [&] {
      db.exec(kCreateNames);
      db.exec("INSERT INTO catalogue_names (catalogue_names) VALUES ('rebuild')");
    });
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

}  // namespace karuv::db
