#include "db/kept.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/schema.h"

namespace karuv::db {

namespace {

// Which counted lists a row belongs to: the group, its key and the
// condition as the lists select them, with "R." for the row (NEW or OLD in
// a trigger, nothing when the table itself is counted).
struct Group {
  const char* grp;
  const char* key;
  const char* when;
  const char* amount = "1";  // what a row adds: 1, or its size
};

// A table of counts over one table of items: its columns (the group, key
// and type among them, then n), the values of a row in those columns with
// "@g" for the group and "@k" for the key column, the columns a count
// depends on, and the groups.
struct Counts {
  const char* items;
  const char* name;
  const char* create;
  const char* columns;
  const char* values;
  const char* counted;
  std::vector<Group> groups;
};

const std::vector<Counts>& AllCounts() {
  static const std::vector<Counts>* all = new std::vector<Counts>{
      {"karuv_files",
       "catalogue_counts",
       "CREATE TABLE IF NOT EXISTS catalogue_counts (\n"
       "  uid INTEGER(11) NOT NULL,\n"
       "  drive_id INTEGER(11) NOT NULL,\n"
       "  grp TEXT NOT NULL,\n"
       "  key TEXT NOT NULL,\n"
       "  type TEXT NOT NULL,\n"
       "  n INTEGER NOT NULL,\n"
       "  PRIMARY KEY (uid, drive_id, grp, key, type)\n"
       ") WITHOUT ROWID",
       "uid,drive_id,grp,key,type",
       "R.uid,R.drive_id,'@g',@k,R.type",
       "uid,drive_id,p_file_id,status,category,type,favorite,deep,size",
       {
           {"p", "R.p_file_id", "R.status=1"},
           {"c", "R.category", "R.status=1"},
           {"f", "R.category", "R.status=1 AND R.favorite=1"},
           {"t", "R.category", "R.status=0 AND R.p_file_id='trash' AND R.deep=0"},
           // the bytes of every row, the trash's too: the used capacity
           {"s", "''", "1", "R.size"},
       }},
      // The library views also filter by favourite and share marks.
      {"karuv_libfiles",
       "library_counts",
       "CREATE TABLE IF NOT EXISTS library_counts (\n"
       "  libid INTEGER(11) NOT NULL,\n"
       "  grp TEXT NOT NULL,\n"
       "  key TEXT NOT NULL,\n"
       "  type TEXT NOT NULL,\n"
       "  fav INTEGER NOT NULL,\n"
       "  shr INTEGER NOT NULL,\n"
       "  n INTEGER NOT NULL,\n"
       "  PRIMARY KEY (libid, grp, key, type, fav, shr)\n"
       ") WITHOUT ROWID",
       "libid,grp,key,type,fav,shr",
       "R.libid,'@g',@k,R.type,R.favorite>0,R.share>0",
       "libid,p_file_id,status,category,type,favorite,share,deep",
       {
           {"p", "R.p_file_id", "R.status=1"},
           {"c", "R.category", "R.status=1"},
           {"t", "R.p_file_id", "R.status=0 AND R.deep=0"},
           {"u", "R.category", "R.status=0 AND R.deep=0"},
       }},
  };
  return *all;
}

// `text` with "R." made `row`'s (or dropped), "@g" and "@k" the group's.
std::string Of(const char* text, const std::string& row, const Group* g = nullptr) {
  std::string out;
  for (const char* c = text; *c; ++c) {
    if (c[0] == 'R' && c[1] == '.') {
      out += row;
      ++c;
      if (!row.empty()) out += '.';
    } else if (g && c[0] == '@' && (c[1] == 'g' || c[1] == 'k')) {
      out += c[1] == 'g' ? std::string(g->grp) : Of(g->key, row);
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

// The statements of a trigger that add `sign` (+1 or -1) to the counts of `row`.
std::string Bump(const Counts& c, const std::string& row, int sign) {
  std::string out;
  for (const Group& g : c.groups) {
    out += std::string("INSERT INTO ") + c.name + " (" + c.columns + ",n) SELECT " + Of(c.values, row, &g) + "," +
           std::to_string(sign) + "*(" + Of(g.amount, row) + ") WHERE " + Of(g.when, row) + " ON CONFLICT (" +
           c.columns + ") DO UPDATE SET n=n+excluded.n;\n";
  }
  return out;
}

// "OLD.a IS NOT NEW.a OR ..." over the comma-separated `cols`.
std::string Changed(const std::string& cols) {
  std::string out;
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
  std::string name;
  std::string sql;
};

std::vector<Trigger> Triggers(const Counts& c) {
  const std::string on = std::string(" ON ") + c.items;
  const std::string ins = std::string(c.name) + "_insert";
  const std::string del = std::string(c.name) + "_delete";
  const std::string upd = std::string(c.name) + "_update";
  return {
      {ins, "CREATE TRIGGER " + ins + " AFTER INSERT" + on + " BEGIN\n" + Bump(c, "NEW", 1) + "END"},
      {del, "CREATE TRIGGER " + del + " AFTER DELETE" + on + " BEGIN\n" + Bump(c, "OLD", -1) + "END"},
      {upd, "CREATE TRIGGER " + upd + " AFTER UPDATE OF " + c.counted + on + " WHEN " + Changed(c.counted) +
                " BEGIN\n" + Bump(c, "OLD", -1) + Bump(c, "NEW", 1) + "END"},
  };
}

// The table of names for substring searches: the names of karuv_files
// split into every run of three characters (FTS5's trigram tokenizer,
// case-folded as LIKE is for ASCII), with the rows' ids and no copy of the
// names; `detail=none` keeps no positions and `columnsize=0` no sizes,
// which LIKE does not need.
constexpr const char* kCreateNames =
    "CREATE VIRTUAL TABLE IF NOT EXISTS catalogue_names USING fts5("
    "name, content='karuv_files', content_rowid='id', tokenize='trigram', detail=none, columnsize=0)";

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
  // A trigger of another definition (an older release's) is made anew.
  SQLite::Statement st(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?");
  for (const Trigger& t : triggers) {
    st.reset();
    st.bind(1, t.name);
    if (!st.executeStep() || st.getColumn(0).getString() != t.sql) return false;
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

int64_t SumCounts(SQLite::Database& db, const char* counts, const std::string& where,
                  const std::vector<Param>& params) {
  Stmt st(db, std::string("SELECT COALESCE(SUM(n),0) FROM ") + counts + " WHERE " + where);
  BindAll(*st, params);
  return st->executeStep() ? st->getColumn(0).getInt64() : 0;
}

int64_t CountedRows(SQLite::Database& db, const Param& uid, const Param& drive_id, const char* grp,
                    const std::optional<std::string>& key, const char* type) {
  std::vector<Param> p = {uid, drive_id, std::string_view(grp)};
  std::string where = "uid=? AND drive_id=? AND grp=?";
  if (key) {
    where += " AND key=?";
    p.push_back(*key);
  }
  if (type) {
    where += " AND type=?";
    p.push_back(std::string_view(type));
  }
  return SumCounts(db, kFileCountsTable, where, p);
}

bool EnsureKept(SQLite::Database& db, std::string* err) {
  try {
    for (const Counts& c : AllCounts()) {
      std::string probe_err;
      if (!TableExists(db, c.items, &probe_err)) {  // made with the other tables later
        if (!probe_err.empty()) throw std::runtime_error(probe_err);
        continue;
      }
      Keep(db, Triggers(c), [&] {
        db.exec(c.create);
        db.exec(std::string("DELETE FROM ") + c.name);
        for (const Group& g : c.groups) {
          const std::string values = Of(c.values, "", &g);
          db.exec(std::string("INSERT INTO ") + c.name + " (" + c.columns + ",n) SELECT " + values + ",sum(" +
                  Of(g.amount, "") + ") FROM " + c.items + " WHERE " + Of(g.when, "") + " GROUP BY " + values);
        }
      });
      if (std::string_view(c.items) != "karuv_files") continue;
      Keep(db, NameTriggers(), [&] {
        db.exec(kCreateNames);
        db.exec("INSERT INTO catalogue_names (catalogue_names) VALUES ('rebuild')");
      });
    }
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

}  // namespace karuv::db
