// The SQLite database of the server: opening and migrating it, the connections, transactions
// and statements. One writer connection behind a mutex; a reader connection per thread. Inside a
// transaction every read and write of that thread goes through the transaction's connection.
#pragma once

#include "qeldispatch/base/exceptions.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qeldispatch::db {

// A value bound to or read from a statement: null, integer, real or text (a boolean binds as
// 0 or 1). Other JSON types are refused when bound; a BLOB column reads as JSON binary.
using Value = nlohmann::ordered_json;
using Row = std::vector<Value>;

inline constexpr int DB_TIMEOUT_MS = 10000;

// Distinct statements kept prepared per connection; the least recently used beyond this number
// are finalized.
inline constexpr std::size_t STATEMENT_CACHE_CAPACITY = 500;

// Reader connections kept open for the next thread when the thread that used one ends; the
// HTTP server starts a thread per connection, and opening a reader costs more than a request.
inline constexpr std::size_t IDLE_READER_CAPACITY = 32;

// Any failure reported by SQLite; `code` is the extended result code.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code);
    int code() const { return code_; }

private:
    int code_;
};

// A constraint of the database refused a write (foreign key, unique, not null, check). The
// message is SQLite's own, such as "UNIQUE constraint failed: material.name".
class IntegrityError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The database stayed locked by another writer for longer than the busy timeout.
class DatabaseBusy : public DatabaseError, public Transient {
public:
    using DatabaseError::DatabaseError;
};

// A prepared statement. Connection::prepare hands out cached ones reset and with their bindings
// cleared. A statement stepped but not run to its end keeps its read snapshot until reset.
class Statement {
public:
    Statement(sqlite3* connection, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const Value& value); // 1-based
    // Binds every parameter; the number of values must match the statement's parameters.
    Statement& bind_all(const Row& values);
    // Advances to the next row; false when there is none. Throws DatabaseError and its kinds
    // (after resetting the statement).
    bool step();
    Value column(int index) const; // 0-based
    int column_count() const;
    std::string column_name(int index) const;
    void reset();
    const std::string& sql() const { return sql_; }
    // Stepped and neither run to its end nor reset.
    bool busy() const;
    // The tables whose rows the statement reads, as SQLite's authorizer named them when it was
    // prepared.
    const std::vector<std::string>& tables_read() const { return tables_read_; }

private:
    sqlite3* connection_;
    sqlite3_stmt* statement_ = nullptr;
    std::string sql_;
    std::vector<std::string> tables_read_;
    bool logged_ = false; // its SQL went to the query log since the last reset
};

// The settings of every connection the server uses for its data.
struct ConnectionSettings {
    int busy_timeout_ms = DB_TIMEOUT_MS;
    // Refuses every write (PRAGMA query_only): the per-thread readers, so that no write can
    // start outside the writer's exclusive transaction.
    bool query_only = false;
};

class Connection {
public:
    // Opens (creating when missing) the database at `path` (a file name or a "file:" URI)
    // without the settings, only with extended result codes: the migration step's connection.
    explicit Connection(const std::string& path);
    // The same with the settings: WAL, foreign keys on, the busy timeout, synchronous FULL,
    // extended result codes. An in-memory database's connection may be called from any thread
    // (SQLite serialises the calls); any other is used by one thread at a time.
    Connection(const std::string& path, const ConnectionSettings& settings);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements without parameters (migration scripts, pragmas).
    void execute_script(std::string_view sql);
    // A cached prepared statement, reset and unbound. The reference stays valid until the
    // connection closes or STATEMENT_CACHE_CAPACITY other statements were prepared after it.
    Statement& prepare(const std::string& sql);
    std::vector<Row> query(const std::string& sql, const Row& parameters = {});
    // Runs a statement and returns the number of rows it changed.
    long long execute(const std::string& sql, const Row& parameters = {});
    long long last_insert_rowid() const;
    // The first column of the first row of a pragma or query; null when there is no row.
    Value scalar(const std::string& sql, const Row& parameters = {});

    sqlite3* handle() const { return handle_; }
    // Resets every cached statement, so that none keeps a read snapshot open.
    void reset_statements();
    // While `tables` is set, the tables read by every statement that prepare() hands out are
    // added to it: what a value built from queries depends on. Null stops recording.
    void record_reads(std::set<std::string>* tables) { read_record_ = tables; }
    // Whether the connection holds a read snapshot: an open transaction, or a statement stepped
    // and not yet run to its end or reset.
    bool holds_snapshot() const;
    // Finalizes the statements and closes the connection; later calls fail.
    void close();
    // PRAGMA data_version, read past the statement cache and the query log (it is read at every
    // commit) through a statement of its own, prepared once.
    long long data_version();

private:
    Connection(const std::string& path, const ConnectionSettings* settings);
    sqlite3* open_handle() const;

    sqlite3* handle_ = nullptr;
    sqlite3_stmt* data_version_ = nullptr;
    std::set<std::string>* read_record_ = nullptr;
    // Most recently used first; the index keys view the statements' own SQL.
    std::list<std::unique_ptr<Statement>> statements_;
    std::unordered_map<std::string_view, std::list<std::unique_ptr<Statement>>::iterator> index_;
};

class Transaction;
class ReadTransaction;
struct ReaderPool;

// How often each table was changed by a committed write, as far as this process knows: a count
// per table, raised after every commit of this process that inserted, changed or deleted rows of
// it, and a count of the changes that cannot be put down to tables (commits of other connections
// to the file, such as another process's, and writes SQLite does not report row by row, such as
// a DELETE of a whole table), which stand for a change of every table. Values built from tables
// and kept between requests (option lists) are kept against these counts.
struct ChangeCounts {
    std::uint64_t elsewhere = 0;
    std::unordered_map<std::string, std::uint64_t> tables;

    std::uint64_t of(const std::string& table) const {
        const auto found = tables.find(table);
        return found == tables.end() ? 0 : found->second;
    }
};

// Where a write transaction stands as to the rows of one table (Database::table_stamp).
struct TableStamp {
    std::uint64_t database = 0;
    std::uint64_t transaction = 0; // the serial of the outermost level
    std::int64_t rows_written = 0; // rows of the table written so far
    std::uint64_t rolled_back = 0; // savepoints rolled back so far
    std::int64_t unreported = 0;   // rows changed that the update hook did not report

    bool operator==(const TableStamp&) const = default;
};

// The open database. Destroy it only when no thread uses it any more and no transaction is
// open; connections that other threads still hold for it are closed then and never used again.
// A Transaction belongs to the thread that opened it and must end on that thread.
class Database {
public:
    // mount_db: logs "Using db file {path}", creates the folder unless the path is in-memory
    // (contains ":memory:" or "mode=memory") or a "file:" URI, opens the writer connection with
    // the settings and logs its pragmas. An in-memory database has a single connection for every
    // thread. Tests may shorten the busy timeout.
    static std::unique_ptr<Database> mount(const std::string& path,
                                           int busy_timeout_ms = DB_TIMEOUT_MS);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& path() const { return path_; }
    bool in_memory() const { return in_memory_; }
    // Different for every database mounted in the process (values cached per database use it).
    std::uint64_t serial() const { return id_; }

    // The connection of the calling thread: its transaction's when one is open, else its reader
    // (query only), or the single connection of an in-memory database.
    Connection& connection();

    // Reads through connection(). On an in-memory database a read outside a transaction waits
    // for another thread's transaction to end.
    std::vector<Row> query(const std::string& sql, const Row& parameters = {});
    Value scalar(const std::string& sql, const Row& parameters = {});

    // A write: inside the thread's open transaction, or else in an exclusive transaction of its
    // own. Returns the number of rows changed.
    long long execute(const std::string& sql, const Row& parameters = {});
    // The id given by the last insert of this thread: within its open transaction, since that
    // transaction began; outside one, by its last write or transaction (0 when none).
    long long last_insert_rowid();

    // An exclusive write transaction (BEGIN EXCLUSIVE, waiting for another thread's transaction
    // to end); inside another one of the same thread, a savepoint.
    Transaction transaction();
    bool in_transaction() const { return owner_.load() == std::this_thread::get_id(); }
    // Whether the calling thread's open transaction may have written rows of `table` so far
    // (also when SQLite changed rows that it did not report table by table). False outside a
    // transaction. A read of the table inside a transaction that has not written it sees the
    // latest commit, since no other writer can commit while the transaction is open.
    bool written_in_transaction(std::string_view table) const;
    // Counts `rows` written to `table` by the calling thread's open transaction that the update
    // hook does not report (a table without rowid), so that they count as changes of that table
    // and not of every table.
    void note_rows_written(std::string_view table, std::int64_t rows);
    // Where the calling thread's open transaction stands as to the rows of `table`; nothing
    // outside a transaction. Two equal stamps mean that no row of the table was written between
    // them (nor anything rolled back), so a row read at the first is still stored as read.
    std::optional<TableStamp> table_stamp(std::string_view table) const;

    // Runs `work` in a transaction: committed when it returns, rolled back when it throws.
    template <class Work>
    auto with_transaction(Work&& work) -> decltype(work());
    // Runs `work` in the calling thread's open transaction as it stands, without a savepoint of
    // its own (work that is whole by itself, such as one write), or else in a transaction of its
    // own.
    template <class Work>
    auto in_a_transaction(Work&& work) -> decltype(work());

    // One snapshot for several reads of the calling thread: until the read transaction ends,
    // every read of the thread sees the database as it was when it began, whatever other
    // threads commit meanwhile (a list's count and its page agree). It runs on the thread's
    // reader and holds no writer off. A write inside it still goes through the writer (in a
    // transaction of its own, committed at once, on a database file); whether the reads after
    // it see that write is not defined, so write first where both are needed. Inside
    // the thread's transaction, or inside another read transaction of the thread, it does
    // nothing more (the reads already share one state). On an in-memory database, whose one
    // connection every thread shares, it is a transaction() that commits when it ends: other
    // writers wait for it.
    ReadTransaction read_transaction();

    // Runs `action` once the calling thread's transaction is committed, or at once outside a
    // transaction; drops it when the part of the transaction it was registered in is rolled
    // back. Actions run in registration order right after the commit, while other writers are
    // still held off, so that they see commits in the order of the commits: they must be short
    // and must not use the database. A failing action is logged and the others still run.
    void after_commit(std::function<void()> action);
    // Runs `action` when the part of the calling thread's transaction it was registered in is
    // rolled back (a failed COMMIT included), and drops it once the transaction has committed;
    // outside a transaction it is dropped at once. It undoes what the transaction did outside the
    // database (a temporary file for the plant), so it must be short, must not use the database
    // and must not throw (a failure is logged).
    void after_rollback(std::function<void()> action);

    // Waits until no transaction is open, folds the write-ahead log into the database file and
    // runs `work` (a copy of the file) while no writer can change it.
    void with_file_at_rest(const std::function<void()>& work);

    // The counts of committed changes (see ChangeCounts), after a look for commits of other
    // connections. A count is raised only once its commit can be read, so a value built from
    // reads made after taking the counts is never older than they say.
    ChangeCounts change_counts();
    // Whether the calling thread's next read sees the latest commit: outside a transaction, on a
    // reader that holds no snapshot (no read transaction, no statement left stepped). Always
    // false for an in-memory database, whose one connection every thread shares.
    bool reads_latest_commit();

    // Writes a consistent copy of the database to `target` through SQLite's online backup API
    // from the writer connection: it waits until no transaction is open and holds other writers
    // off while it copies, so the copy holds every committed row, those still in the write-ahead
    // log included. The copy is written under the name `target` + "_", checked with
    // PRAGMA quick_check and then renamed to `target` (replacing a file of that name). Throws
    // DatabaseError when the copy cannot be written or fails the check (the copy is removed
    // then), std::logic_error inside a transaction.
    void backup(const std::string& target);

private:
    friend class Transaction;
    enum class Ending { COMMIT, ROLLBACK };

    Database(std::string path, bool in_memory, int busy_timeout_ms);
    Connection& reader();
    bool is_open(int level, std::uint64_t serial) const;
    void end(int level, std::uint64_t serial, Ending ending);
    void release_writer();
    void run_commit_actions() noexcept;
    // Runs (newest first) and drops the after_rollback actions of `from_level` and deeper.
    void run_rollback_actions(std::size_t from_level) noexcept;
    friend class ReadTransaction;
    void end_read();
    // After a commit of the writer (whose update hook noted the tables written): raises the
    // change counts.
    void count_committed_changes() noexcept;
    // Notes `rows` written to `table` by the open transaction (the update hook, tables without
    // rowid).
    void count_rows_written(std::string_view table, std::int64_t rows);
    // Rows the open transaction changed that were not noted table by table.
    std::int64_t unreported_rows() const;
    // Raises the count of changes elsewhere when the watcher sees a commit that this process
    // has not counted. Called with changes_mutex_ held.
    void look_for_commits_elsewhere();

    std::string path_;
    bool in_memory_;
    int busy_timeout_ms_;
    std::uint64_t id_; // never reused, so a connection kept for an earlier database never matches
    // False once destroyed: threads then drop what they kept for it.
    std::shared_ptr<std::atomic<bool>> alive_;
    std::mutex readers_mutex_;
    std::vector<std::weak_ptr<Connection>> readers_; // closed by the destructor
    // Readers given back by threads that ended, for the next thread; outlives the database in
    // the threads that still hold it.
    std::shared_ptr<ReaderPool> reader_pool_;
    std::unique_ptr<Connection> writer_;
    std::mutex writer_mutex_;
    // The thread that holds writer_mutex_ for its transaction; the rest only it touches.
    std::atomic<std::thread::id> owner_;
    std::vector<std::uint64_t> open_levels_; // serial of each open level, outermost first
    // after_commit actions with the level they belong to.
    std::vector<std::pair<std::size_t, std::function<void()>>> commit_actions_;
    // after_rollback actions with the level they belong to.
    std::vector<std::pair<std::size_t, std::function<void()>>> rollback_actions_;
    std::uint64_t next_serial_ = 0;

    // What the writer's update hook noted during the open transaction: the tables written and
    // the rows reported; and SQLite's count of changed rows when it began.
    std::map<std::string, std::int64_t, std::less<>> written_tables_; // rows reported per table
    std::int64_t reported_rows_ = 0;
    std::uint64_t savepoint_rollbacks_ = 0;
    std::int64_t changes_at_begin_ = 0;
    // Guards the counts and the two data versions below.
    std::mutex changes_mutex_;
    ChangeCounts change_counts_;
    // A connection that never writes, whose data version changes with every commit of any other
    // connection (null for an in-memory database). Its version after the last counted commit, and
    // the writer's own version, which changes only with commits of other connections.
    std::unique_ptr<Connection> watcher_;
    std::optional<long long> watched_version_;
    std::optional<long long> writer_version_;
};

class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction(); // rolls back when still open; never throws

    // Committing while a transaction nested in this one is still open is a logic error.
    void commit();
    // Also ends the transactions nested in this one.
    void rollback();
    bool is_open() const;

private:
    friend class Database;
    Transaction(Database& database, int level, std::uint64_t serial);
    Database* database_;
    int level_; // 0: the outermost (BEGIN EXCLUSIVE), else a savepoint
    std::uint64_t serial_;
};

// A read transaction of Database::read_transaction(); it belongs to the thread that opened it.
class ReadTransaction {
public:
    ReadTransaction(ReadTransaction&& other) noexcept;
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ReadTransaction(const ReadTransaction&) = delete;
    ~ReadTransaction(); // ends it when still open; never throws

    // Ends the snapshot before the end of the scope; the thread's reads then see the latest
    // commit. Ending it twice does nothing.
    void end();

private:
    friend class Database;
    ReadTransaction(Database* database, std::optional<Transaction> transaction);
    Database* database_;                     // null when it does nothing or has ended
    std::optional<Transaction> transaction_; // the in-memory database's
};

template <class Work>
auto Database::with_transaction(Work&& work) -> decltype(work()) {
    Transaction transaction = this->transaction();
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        transaction.commit();
    } else {
        auto result = work();
        transaction.commit();
        return result;
    }
}

template <class Work>
auto Database::in_a_transaction(Work&& work) -> decltype(work()) {
    if (in_transaction()) {
        return work();
    }
    return with_transaction(std::forward<Work>(work));
}

// The process's database, bound once by start-up. database() throws std::logic_error when none
// is bound.
Database& database();
void bind_database(std::unique_ptr<Database> database);
void unbind_database();

// The database path: the given one with a leading "~" expanded, or the default database file
// when none is given.
std::string db_file(const std::optional<std::string>& path);

// Opens the database through a connection of its own, without the settings, and runs the
// `*.sql` scripts of `migrations_folder` not yet recorded in its history table, in name order,
// each in its own transaction together with its history row; returns the names applied. A
// failing script is rolled back and throws DatabaseError with its name and the database's
// error; a missing folder throws std::runtime_error. Scripts must not open transactions.
std::vector<std::string> run_migrations(const std::string& path,
                                        const std::string& migrations_folder);

// mount_and_migrate_db: mounts and binds the database, then migrates it (logging as the server
// does) and returns the names of the migrations applied. An in-memory database is migrated
// through its single connection.
std::vector<std::string> mount_and_migrate_db(const std::string& path,
                                              const std::string& migrations_folder);

} // namespace qeldispatch::db
