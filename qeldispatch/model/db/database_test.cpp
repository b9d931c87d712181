/*
 * Checks the behaviour of the SQLite-backed Database and its helpers: per-thread reader
 * connections beside a writer, nested transactions, actions queued after commit or rollback,
 * per-table change counts, backups, error types, cached statements, mounting, migrations and
 * resolving the db file path. Worker gives a test a second thread that lives across calls, so a
 * reader bound to that thread stays the same between them. The FileDatabase fixture mounts a fresh
 * file database and applies SCHEMA before each test. Migrations writes scripts into a temporary
 * folder and inspects the result through separate Connections. Raw sqlite3 handles stand in for
 * other processes and read backups independently of Database.
 */
#include "common/log/log.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/model/db/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace qeldispatch::db {
namespace {

namespace fs = std::filesystem;
using qel::testing::LogCapture;
using qel::testing::TempDir;
using qel::testing::write_file;

// Two STRICT tables. STRICT turns a TEXT value in the REAL column into a datatype constraint
// failure. The UNIQUE name and the ON DELETE RESTRICT reference give the unique and foreign-key
// cases of the constraint test.
constexpr const char* SCHEMA = R"(
    CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE) STRICT;
    CREATE TABLE orders (
        id INTEGER PRIMARY KEY,
        customer INTEGER NOT NULL REFERENCES customer (id) ON DELETE RESTRICT,
        volume REAL
    ) STRICT;
)";

// A second thread that keeps its connections between calls: run() hands it work and waits.
class Worker {
public:
    // thread_ is declared last, so the mutex, condition variable, pending_ and stopping_ are all
    // constructed before loop() starts reading them. Members are initialised in declaration order.
    Worker() : thread_([this] { loop(); }) {}
    // stopping_ is set under the lock so that loop() cannot miss it between checking its predicate
    // and sleeping. join() then waits for loop() to return.
    ~Worker() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Runs work on the worker thread and blocks until it finishes. The value it returns, or the
    // exception it throws, comes back to the caller through the packaged_task's future. pending_
    // holds a single job, so only one run() may be in flight at a time.
    template <class Work>
    auto run(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        {
            const std::lock_guard lock(mutex_);
            // The task is captured by reference. This is sound only because run() does not return
            // until result.get() has seen the task complete, so the local outlives its use on the
            // other thread.
            pending_ = [&task] { task(); };
        }
        wake_.notify_all();
        return result.get();
    }

private:
    // The lock is held except while a job runs, so run() can post the next job meanwhile. Pending
    // work is checked before stopping_, so a posted job still runs even if the destructor has
    // already asked the loop to stop.
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            // The predicate covers spurious wakeups and a notify sent before the thread reached
            // the wait.
            wake_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
            if (pending_ != nullptr) {
                // pending_ is cleared before unlocking, so the same job cannot be picked up twice.
                auto work = std::exchange(pending_, nullptr);
                lock.unlock();
                work();
                lock.lock();
            } else {
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

// Goes through Database::query, so it reads with whatever connection the calling thread and its
// transaction state select. ORDER BY id returns names in insertion order.
std::vector<std::string> customer_names(Database& database) {
    std::vector<std::string> names;
    for (const Row& row : database.query("SELECT name FROM customer ORDER BY id")) {
        names.push_back(row[0].get<std::string>());
    }
    return names;
}

void add_customer(Database& database, const std::string& name) {
    // The name is bound as a parameter. Because of the UNIQUE column, a repeated name throws.
    database.execute("INSERT INTO customer (name) VALUES (?)", {name});
}

class FileDatabase : public ::testing::Test {
protected:
    FileDatabase() {
        // Inside with_transaction, connection() gives a connection that may write, since the
        // CREATE TABLEs succeed. Outside one it gives this thread's read-only reader, as the
        // refusal test shows.
        database_->with_transaction([&] { database_->connection().execute_script(SCHEMA); });
    }

    // The data/ subfolder does not exist in a fresh TempDir, so mounting this path only works if
    // mount creates the parent folders.
    std::string file() const { return dir_ / "data/dispatch.sqlite3"; }

    // Declaration order matters. log_ comes first so that mount's log lines are captured. dir_
    // precedes database_ because database_'s initialiser calls file(), which reads dir_.
    // Destruction runs in reverse, so the database closes before the temporary folder is removed.
    LogCapture log_;
    TempDir dir_;
    std::unique_ptr<Database> database_ = Database::mount(file());
};

// --- Connection settings ---

std::map<std::string, Value> settings_of(Database& database) {
    std::map<std::string, Value> settings;
    for (const char* pragma :
         {"journal_mode", "foreign_keys", "busy_timeout", "synchronous", "query_only"}) {
        settings[pragma] = database.scalar(std::string("PRAGMA ") + pragma);
    }
    return settings;
}

TEST_F(FileDatabase, EveryConnectionHasTheServerSettings) {
    std::map<std::string, Value> expected = {{"journal_mode", "wal"},
                                             {"foreign_keys", 1},
                                             {"busy_timeout", DB_TIMEOUT_MS},
                                             {"synchronous", 2}, // FULL
                                             {"query_only", 0}};
    // Read inside a transaction, so these are the writer's settings, where query_only is 0.
    EXPECT_EQ(database_->with_transaction([&] { return settings_of(*database_); }), expected)
        << "writer";
    // Outside a transaction the calling thread's reader answers, and readers are expected to be
    // query_only.
    expected["query_only"] = 1;
    EXPECT_EQ(settings_of(*database_), expected) << "reader of this thread";
    // The worker thread is given its own reader, which must carry the same settings.
    Worker worker;
    EXPECT_EQ(worker.run([&] { return settings_of(*database_); }), expected)
        << "reader of another thread";
}

TEST_F(FileDatabase, AReaderConnectionRefusesWritesThatDatabaseExecuteAccepts) {
    try {
        // Outside a transaction, connection() is this thread's reader, so a direct write is
        // refused. Extended result codes keep the primary code in the low byte, hence the mask
        // with 0xff.
        database_->connection().execute("INSERT INTO customer (name) VALUES ('Kovo')");
        FAIL() << "a reader wrote";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code() & 0xff, SQLITE_READONLY) << error.what();
    }
    // Database::execute routes the same kind of write to a connection that may write, so it
    // succeeds.
    add_customer(*database_, "Kovo");
    EXPECT_EQ(customer_names(*database_), std::vector<std::string>{"Kovo"});
}

// --- Transactions ---

TEST_F(FileDatabase, InnerRollbackKeepsTheOuterWork) {
    // A transaction opened while another is open nests inside it. Rolling back the inner one
    // undoes only its own insert, and the outer one goes on to commit "before" and "after".
    Transaction outer = database_->transaction();
    add_customer(*database_, "before");
    {
        Transaction inner = database_->transaction();
        add_customer(*database_, "inner");
        inner.rollback();
        EXPECT_FALSE(inner.is_open());
    }
    add_customer(*database_, "after");
    outer.commit();
    EXPECT_FALSE(database_->in_transaction());
    EXPECT_EQ(customer_names(*database_), (std::vector<std::string>{"before", "after"}));
}

TEST_F(FileDatabase, OuterRollbackDropsCommittedInnerWork) {
    Transaction outer = database_->transaction();
    add_customer(*database_, "outer");
    Transaction inner = database_->transaction();
    add_customer(*database_, "inner");
    // Committing the outer transaction while the inner one is open throws logic_error. The next
    // lines show that both transactions are still usable afterwards.
    EXPECT_THROW(outer.commit(), std::logic_error) << "a nested transaction is still open";
    inner.commit();
    // The inner commit only merged its work into the outer transaction, so the outer rollback
    // drops it too and the table ends empty.
    outer.rollback();
    EXPECT_TRUE(customer_names(*database_).empty());
}

TEST_F(FileDatabase, ActionsAfterCommitRunOnlyForWorkThatWasCommitted) {
    std::vector<std::string> ran;
    // note returns an action that appends its name to ran. name points at a string literal, so
    // copying the pointer is enough.
    const auto note = [&](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
    // Outside any transaction there is nothing to wait for, so the action runs at once; the next
    // line checks this.
    database_->after_commit(note("outside"));
    EXPECT_EQ(ran, std::vector<std::string>{"outside"});
    {
        Transaction outer = database_->transaction();
        database_->after_commit(note("outer"));
        {
            Transaction inner = database_->transaction();
            database_->after_commit(note("inner kept"));
            // An inner commit hands its queued actions to the outer transaction; they run only
            // when the outermost commit happens.
            inner.commit();
        }
        {
            Transaction inner = database_->transaction();
            database_->after_commit(note("inner dropped"));
            // A throwing action queued in a savepoint that is then rolled back shows that
            // discarded actions are never run.
            database_->after_commit([] { throw std::runtime_error("never run"); });
            inner.rollback();
        }
        // This action throws during the outer commit. The test expects the failure to be logged,
        // the commit not to throw, and "last" to still run after it.
        database_->after_commit([] { throw std::runtime_error("cache full"); });
        database_->after_commit(note("last"));
        EXPECT_EQ(ran.size(), 1U) << "nothing runs before the commit";
        outer.commit();
    }
    // After-commit actions run in the order they were registered, across nesting levels.
    EXPECT_EQ(ran, (std::vector<std::string>{"outside", "outer", "inner kept", "last"}));
    EXPECT_TRUE(log_.contains("an action after a commit failed: cache full"));

    // An inner commit followed by an outer rollback must discard the action queued in the inner
    // transaction.
    ran.clear();
    {
        Transaction outer = database_->transaction();
        Transaction inner = database_->transaction();
        database_->after_commit(note("rolled back"));
        inner.commit();
        outer.rollback();
    }
    // A later, empty commit proves the discarded action was not kept for the next commit.
    database_->with_transaction([] {});
    EXPECT_TRUE(ran.empty());
}

TEST_F(FileDatabase, ActionsAfterRollbackRunOnlyForWorkThatWasUndone) {
    std::vector<std::string> ran;
    const auto note = [&](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
    // Outside a transaction nothing can be rolled back, so this action never runs: only "inner
    // undone" is recorded afterwards.
    database_->after_rollback(note("outside"));
    {
        Transaction outer = database_->transaction();
        database_->after_rollback(note("outer"));
        {
            Transaction inner = database_->transaction();
            database_->after_rollback(note("inner undone"));
            // Rolling back a savepoint runs only the actions queued within it, at once, without
            // waiting for the outer transaction.
            inner.rollback();
        }
        EXPECT_EQ(ran, std::vector<std::string>{"inner undone"}) << "the savepoint's own";
        {
            Transaction inner = database_->transaction();
            database_->after_rollback(note("inner released"));
            // Released inner work joins the outer transaction. The outer commit then drops its
            // after-rollback actions unrun.
            inner.commit();
        }
        outer.commit();
    }
    EXPECT_EQ(ran, std::vector<std::string>{"inner undone"}) << "committed work keeps its files";

    ran.clear();
    {
        Transaction outer = database_->transaction();
        database_->after_rollback(note("first"));
        {
            Transaction inner = database_->transaction();
            database_->after_rollback([] { throw std::runtime_error("file busy"); });
            database_->after_rollback(note("second"));
            inner.commit();
        }
        // The transaction's end without a commit (an exception on its way out) is a rollback.
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"})) << "newest first";
    EXPECT_TRUE(log_.contains("an action after a rollback failed: file busy"));

    ran.clear();
    // Nothing queued earlier may linger to run on a later transaction.
    database_->with_transaction([] {});
    EXPECT_TRUE(ran.empty());
}

TEST_F(FileDatabase, AnExceptionRollsBackItsTransactionAndFreesTheWriter) {
    database_->with_transaction([&] {
        add_customer(*database_, "kept");
        try {
            // The inner with_transaction rolls back only its own savepoint and rethrows. Catching
            // the exception here lets the outer transaction carry on and commit "kept" and "also
            // kept".
            database_->with_transaction([&] {
                add_customer(*database_, "dropped");
                throw std::runtime_error("plant offline");
            });
        } catch (const std::runtime_error&) {
        }
        add_customer(*database_, "also kept");
    });
    EXPECT_EQ(customer_names(*database_), (std::vector<std::string>{"kept", "also kept"}));

    // When the outermost with_transaction sees an exception, it rolls back and rethrows the same
    // exception type.
    EXPECT_THROW(database_->with_transaction([&] {
        add_customer(*database_, "lost");
        throw std::runtime_error("plant offline");
    }),
                 std::runtime_error);
    EXPECT_FALSE(database_->in_transaction());
    // A write from another thread must succeed afterwards, which shows the writer was released
    // rather than left inside the failed transaction.
    Worker worker;
    worker.run([&] { add_customer(*database_, "from another thread"); });
    EXPECT_EQ(customer_names(*database_),
              (std::vector<std::string>{"kept", "also kept", "from another thread"}));
}

// The rowid of the last insert is tracked per thread. The worker's insert must not change the
// value this thread sees.
TEST_F(FileDatabase, LastInsertRowidIsTheCallingThreadsOwn) {
    add_customer(*database_, "mine");
    const long long mine = database_->last_insert_rowid();
    EXPECT_EQ(database_->scalar("SELECT id FROM customer WHERE name = 'mine'"), mine);
    Worker worker;
    const long long theirs = worker.run([&] {
        add_customer(*database_, "theirs");
        return database_->last_insert_rowid();
    });
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(database_->last_insert_rowid(), mine);

    const long long in_transaction = database_->with_transaction([&] {
        // Inside a fresh transaction the value starts at 0 before its first insert.
        EXPECT_EQ(database_->last_insert_rowid(), 0) << "no insert in this transaction yet";
        add_customer(*database_, "later");
        return database_->last_insert_rowid();
    });
    // After the commit, the value from inside the transaction stays this thread's latest.
    EXPECT_EQ(database_->last_insert_rowid(), in_transaction);
}

// --- Threads ---

TEST_F(FileDatabase, OwnWritesAreSeenInsideTheTransactionOthersOnlyAfterCommit) {
    Worker worker;
    // The worker keeps one reader across calls, so every count_elsewhere reads from the same other
    // connection.
    auto count_elsewhere = [&] {
        return worker.run([&] { return database_->scalar("SELECT count(*) FROM customer"); });
    };
    EXPECT_EQ(count_elsewhere(), 0);
    Transaction transaction = database_->transaction();
    add_customer(*database_, "Beton Praha");
    // Inside the transaction this thread reads through the writer and sees its uncommitted row.
    // The worker's reader still counts 0 until the commit.
    EXPECT_EQ(database_->scalar("SELECT count(*) FROM customer"), 1);
    EXPECT_EQ(count_elsewhere(), 0);
    transaction.commit();
    EXPECT_EQ(count_elsewhere(), 1);
}

// Each increment reads the counter and writes it back inside one transaction. If two threads could
// read the same value before either wrote, increments would be lost. The expected total is 4
// threads times 15 increments, which is 60.
TEST_F(FileDatabase, ConcurrentReadModifyWriteTransactionsLoseNothing) {
    database_->execute("CREATE TABLE counter (value INTEGER NOT NULL) STRICT");
    database_->execute("INSERT INTO counter VALUES (0)");
    constexpr int THREAD_COUNT = 4;
    constexpr int INCREMENTS_PER_THREAD = 15;
    std::vector<std::thread> threads;
    for (int thread_index = 0; thread_index < THREAD_COUNT; ++thread_index) {
        // thread_index is captured by reference but not used inside; each thread does the same
        // work.
        threads.emplace_back([&] {
            for (int increment = 0; increment < INCREMENTS_PER_THREAD; ++increment) {
                database_->with_transaction([&] {
                    const Value value = database_->scalar("SELECT value FROM counter");
                    database_->execute("UPDATE counter SET value = ?", {value.get<int>() + 1});
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(database_->scalar("SELECT value FROM counter"), THREAD_COUNT * INCREMENTS_PER_THREAD);
}

TEST_F(FileDatabase, AReadTransactionKeepsItsSnapshotWhileOthersCommit) {
    add_customer(*database_, "A");
    Worker worker;
    // The snapshot's reader keeps what was committed when the read transaction began, so rows
    // committed afterwards stay invisible to this thread until end().
    ReadTransaction snapshot = database_->read_transaction();
    // Taken when it began, not at its first read.
    worker.run([&] { add_customer(*database_, "B"); });
    EXPECT_EQ(customer_names(*database_), std::vector<std::string>{"A"});
    // A write of its own thread is committed at once all the same.
    add_customer(*database_, "C");
    EXPECT_EQ(worker.run([&] { return customer_names(*database_); }),
              (std::vector<std::string>{"A", "B", "C"}));
    {
        // A nested read transaction and its end() leave the outer snapshot in place.
        ReadTransaction nested = database_->read_transaction();
        nested.end();
    }
    EXPECT_EQ(customer_names(*database_), std::vector<std::string>{"A"})
        << "an inner read transaction ends nothing of the outer one";
    snapshot.end();
    EXPECT_EQ(customer_names(*database_), (std::vector<std::string>{"A", "B", "C"}));
    // Calling end() a second time is expected to do nothing.
    snapshot.end();

    // The reader is free for the next one, which sees the latest commit.
    worker.run([&] { add_customer(*database_, "D"); });
    // A read transaction started after the worker's commit sees all four rows.
    const ReadTransaction next = database_->read_transaction();
    EXPECT_EQ(customer_names(*database_).size(), 4U);
}

TEST_F(FileDatabase, AReadTransactionInsideATransactionSeesItsWritesAndEndsNothing) {
    Transaction transaction = database_->transaction();
    add_customer(*database_, "A");
    {
        // Inside a write transaction, reads use the writer, so the uncommitted "A" is visible.
        // Ending the read transaction must leave the write transaction open.
        ReadTransaction inside = database_->read_transaction();
        EXPECT_EQ(customer_names(*database_), std::vector<std::string>{"A"});
    }
    EXPECT_TRUE(transaction.is_open());
    add_customer(*database_, "B");
    transaction.commit();
    Worker worker;
    EXPECT_EQ(worker.run([&] { return customer_names(*database_); }),
              (std::vector<std::string>{"A", "B"}));
}

// --- Change counts and the tables read ---

TEST_F(FileDatabase, ACommitRaisesTheCountsOfTheTablesItWroteAndNoOthers) {
    add_customer(*database_, "A");
    // change_counts() holds per-table counters that rise only when a commit writes to that table;
    // rolled-back work adds nothing.
    const ChangeCounts before = database_->change_counts();
    {
        Transaction transaction = database_->transaction();
        database_->execute("INSERT INTO orders (customer, volume) VALUES (1, 8.0)");
        EXPECT_EQ(database_->change_counts().of("orders"), before.of("orders"))
            << "nothing is counted before the commit";
        transaction.rollback();
    }
    EXPECT_EQ(database_->change_counts().of("orders"), before.of("orders"));

    // An insert outside a transaction commits by itself and raises the orders count by exactly 1,
    // leaving customer and elsewhere unchanged.
    database_->execute("INSERT INTO orders (customer, volume) VALUES (1, 8.0)");
    ChangeCounts after = database_->change_counts();
    EXPECT_EQ(after.of("orders"), before.of("orders") + 1);
    EXPECT_EQ(after.of("customer"), before.of("customer"));
    EXPECT_EQ(after.elsewhere, before.elsewhere);

    // Each committed transaction counts once per table, however many rows it wrote.
    database_->with_transaction([&] {
        add_customer(*database_, "B");
        add_customer(*database_, "C");
        database_->execute("UPDATE orders SET volume = 6.5");
    });
    const ChangeCounts last = database_->change_counts();
    EXPECT_EQ(last.of("customer"), after.of("customer") + 1);
    EXPECT_EQ(last.of("orders"), after.of("orders") + 1);
    EXPECT_EQ(last.elsewhere, before.elsewhere);
}

TEST_F(FileDatabase, ChangesNotPutDownToATableRaiseTheCountOfEveryTable) {
    // The elsewhere counter covers changes that cannot be attributed to a particular table.
    database_->execute("CREATE TABLE note (text TEXT) STRICT");
    database_->execute("INSERT INTO note VALUES ('kept')");
    // A raw sqlite3 connection to the same file stands in for another process. ASSERT_EQ inside a
    // void lambda only returns from the lambda.
    const auto other_connection_commits = [&](const char* sql) {
        sqlite3* other_process = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &other_process), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other_process, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other_process);
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        // SQLite empties a whole table at once, without reporting its rows.
        {"a delete of every row", [&] { database_->execute("DELETE FROM note"); }},
        {"another connection's commit, seen by the next look",
         [&] { other_connection_commits("INSERT INTO note VALUES ('theirs')"); }},
        {"another connection's commit before a commit of this process",
         [&] {
             other_connection_commits("INSERT INTO note VALUES ('theirs')");
             add_customer(*database_, "mine");
         }},
        {"another connection's commit after a commit of this process",
         [&] {
             add_customer(*database_, "mine too");
             other_connection_commits("INSERT INTO note VALUES ('theirs')");
         }},
    };
    // In each case elsewhere must rise, and a second look with no new change must return the same
    // value, so one outside change is counted only once.
    for (const auto& [situation, change] : cases) {
        const std::uint64_t before = database_->change_counts().elsewhere;
        change();
        const std::uint64_t seen = database_->change_counts().elsewhere;
        EXPECT_GT(seen, before) << situation;
        EXPECT_EQ(database_->change_counts().elsewhere, seen) << situation << ": counted once";
    }
}

TEST_F(FileDatabase, TheTablesReadAreRecordedWhileAskedAndTheLatestCommitIsToldApart) {
    const std::string joined =
        "SELECT name FROM customer WHERE id IN (SELECT customer FROM orders)";
    // This first query prepares the statement and leaves it in the reader's cache before recording
    // starts.
    database_->query(joined); // prepared before the recording: the cached statement still counts
    std::set<std::string> read;
    Connection& reader = database_->connection();
    // While a set is registered, the names of the tables each statement reads are collected into
    // it. Passing nullptr stops recording, so the sqlite_schema query is left out.
    reader.record_reads(&read);
    database_->query(joined);
    reader.record_reads(nullptr);
    database_->query("SELECT count(*) FROM sqlite_schema");
    EXPECT_EQ(read, (std::set<std::string>{"customer", "orders"}));

    // True while the reader holds no open snapshot, so its next read sees the latest commit.
    EXPECT_TRUE(database_->reads_latest_commit());
    {
        const ReadTransaction snapshot = database_->read_transaction();
        EXPECT_FALSE(database_->reads_latest_commit());
    }
    // prepare returns a reference to a cached Statement. Stepping it once leaves it mid-result,
    // still holding its read snapshot until reset().
    Statement& stepped = reader.prepare("SELECT name FROM customer UNION ALL SELECT 'x'");
    ASSERT_TRUE(stepped.step());
    EXPECT_FALSE(database_->reads_latest_commit()) << "a statement left stepped holds a snapshot";
    stepped.reset();
    EXPECT_TRUE(database_->reads_latest_commit());
    database_->with_transaction([&] { EXPECT_FALSE(database_->reads_latest_commit()); });
    // For an in-memory database this is expected to be false.
    EXPECT_FALSE(Database::mount(":memory:")->reads_latest_commit());
}

TEST(ReaderConnections, ADatabaseKeptInAStaticIsDestroyedCleanlyAtExit) {
    // At exit the main thread's per-thread state goes before the static objects.
    EXPECT_EXIT(
        {
            static TempDir dir;
            static std::unique_ptr<Database> kept = Database::mount(dir / "kept.sqlite3");
            kept->query("SELECT 1"); // gives this thread a reader of it
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The worker thread outlives the first database. After a new mount, its reads must come from the
// second database and return "second".
TEST(ReaderConnections, AThreadNeverUsesTheReaderOfADestroyedDatabase) {
    LogCapture log;
    TempDir dir;
    Worker worker;
    auto database = Database::mount(dir / "first.sqlite3");
    database->execute("CREATE TABLE t (text TEXT) STRICT");
    database->execute("INSERT INTO t VALUES ('first')");
    EXPECT_EQ(worker.run([&] { return database->scalar("SELECT text FROM t"); }), "first");

    database.reset();
    // Closing the last connection removes the WAL file, so the worker's reader was closed too.
    EXPECT_FALSE(fs::exists(dir / "first.sqlite3-wal"));

    database = Database::mount(dir / "second.sqlite3");
    database->execute("CREATE TABLE t (text TEXT) STRICT");
    database->execute("INSERT INTO t VALUES ('second')");
    EXPECT_EQ(worker.run([&] { return database->scalar("SELECT text FROM t"); }), "second");
    EXPECT_EQ(database->scalar("SELECT text FROM t"), "second");
}

// The first thread's reader is returned for reuse when that thread ends, and the second thread
// receives the same handle.
TEST(ReaderConnections, AnEndedThreadsReaderServesTheNextThreadWithFreshData) {
    TempDir dir;
    auto database = Database::mount(dir / "pool.sqlite3");
    database->execute("CREATE TABLE t (n INTEGER) STRICT");
    database->execute("INSERT INTO t VALUES (1), (2)");
    sqlite3* first_handle = nullptr;
    std::thread([&] {
        Connection& reader = database->connection();
        first_handle = reader.handle();
        // Left stepped, this read would keep its snapshot in the next thread's hands.
        ASSERT_TRUE(reader.prepare("SELECT n FROM t ORDER BY n").step());
    }).join();
    // This row is committed after the first thread left a statement stepped. Seeing a count of 3
    // shows the reused reader no longer holds the old snapshot.
    database->execute("INSERT INTO t VALUES (3)");
    std::thread([&] {
        EXPECT_EQ(database->connection().handle(), first_handle);
        EXPECT_EQ(database->scalar("SELECT count(*) FROM t"), 3);
    }).join();
}

// In each round six threads each hold a reader at the same moment. Six distinct handles show that
// no two live threads share one. Repeating the round exercises readers coming back after earlier
// threads ended.
TEST(ReaderConnections, ThreadsRunningAtOnceNeverShareAReader) {
    TempDir dir;
    auto database = Database::mount(dir / "pool.sqlite3");
    database->execute("CREATE TABLE t (n INTEGER) STRICT");
    constexpr int THREAD_COUNT = 6;
    for (int round = 0; round < 3; ++round) {
        std::mutex mutex;
        std::condition_variable all_in;
        int arrived = 0;
        std::set<sqlite3*> handles;
        std::vector<std::thread> threads;
        for (int thread_index = 0; thread_index < THREAD_COUNT; ++thread_index) {
            threads.emplace_back([&] {
                sqlite3* handle = database->connection().handle();
                database->scalar("SELECT count(*) FROM t");
                std::unique_lock lock(mutex);
                handles.insert(handle);
                ++arrived;
                all_in.notify_all();
                // Each thread waits here until all six have recorded their handle, so no thread
                // ends, and no reader is handed back, while others are still collecting theirs.
                all_in.wait(lock, [&] { return arrived == THREAD_COUNT; });
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(handles.size(), static_cast<std::size_t>(THREAD_COUNT)) << "round " << round;
    }
}

// --- Backups ---

std::vector<Row> all_customers(sqlite3* handle) {
    std::vector<Row> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT id, name FROM customer ORDER BY id", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(statement, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))});
    }
    sqlite3_finalize(statement);
    return rows;
}

// Returns the first column of the first row as text, or an empty string when there is no row.
std::string single_text(sqlite3* handle, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
    std::string text;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
}

TEST_F(FileDatabase, ABackupUnderWritingThreadsHoldsEveryRowCommittedBeforeIt) {
    // 300 separate commits that the next line expects to still sit in the write-ahead log, so a
    // backup must include the log's contents.
    for (int index = 0; index < 300; ++index) {
        add_customer(*database_, "before " + std::to_string(index));
    }
    // Still in the write-ahead log: a copy of the file alone would miss them.
    ASSERT_TRUE(fs::exists(file() + "-wal"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int writer_index = 0; writer_index < 4; ++writer_index) {
        // Each writer commits its rows in pairs, a and b, in one transaction, so any consistent
        // snapshot holds an even number of customers: 300 plus 2 per transaction.
        writers.emplace_back([&, writer_index] {
            for (int index = 0; !stop.load(); ++index) {
                database_->with_transaction([&] {
                    add_customer(*database_,
                                 std::to_string(writer_index) + "/" + std::to_string(index) + "a");
                    add_customer(*database_,
                                 std::to_string(writer_index) + "/" + std::to_string(index) + "b");
                });
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Counted before the backup starts, so it is a lower bound on what the backup must contain.
    const std::size_t committed_before = customer_names(*database_).size();
    const std::string target = dir_ / "history/backup.sqlite3";
    fs::create_directories(dir_ / "history");
    database_->backup(target);
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    // The test expects no file named after the target with a trailing underscore to be left
    // behind.
    EXPECT_FALSE(fs::exists(target + "_"));

    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(single_text(copy, "PRAGMA integrity_check"), "ok");
    const std::vector<Row> backed_up = all_customers(copy);
    sqlite3_close(copy);
    const std::vector<Row> live = all_customers(database_->connection().handle());
    // The backup must hold at least the rows committed before it, no more than the live table, and
    // equal the first rows of the live table in id order. Its row count must be even, so no
    // transaction appears half copied.
    ASSERT_GE(backed_up.size(), committed_before);
    // A snapshot: the live rows up to some commit, no row missing in between, both rows of a
    // transaction or neither.
    ASSERT_LE(backed_up.size(), live.size());
    EXPECT_TRUE(std::equal(backed_up.begin(), backed_up.end(), live.begin()));
    EXPECT_EQ(backed_up.size() % 2, 0U);
}

TEST_F(FileDatabase, ABackupWaitsForAnOpenTransactionAndIsRefusedInsideOne) {
    std::promise<void> opened;
    std::promise<void> finish;
    auto writer = std::async(std::launch::async, [&] {
        database_->with_transaction([&] {
            add_customer(*database_, "Kovo");
            opened.set_value();
            finish.get_future().wait();
            add_customer(*database_, "Beton");
        });
    });
    // Wait until the writer's transaction is open and holds one row before starting the backup.
    opened.get_future().wait();
    const std::string target = dir_ / "copy.sqlite3";
    auto backup = std::async(std::launch::async, [&] { database_->backup(target); });
    // The backup must still be waiting after 100 ms, because the writer's transaction is open.
    EXPECT_EQ(backup.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    finish.set_value();
    writer.get();
    backup.get();
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Once the writer commits, the backup completes and holds both rows of that transaction.
    EXPECT_EQ(all_customers(copy).size(), 2U);
    sqlite3_close(copy);

    database_->with_transaction(
        [&] { EXPECT_THROW(database_->backup(dir_ / "inner.sqlite3"), std::logic_error); });
    // A target folder that does not exist makes the backup fail with DatabaseError.
    EXPECT_THROW(database_->backup(dir_ / "no/such/folder/copy.sqlite3"), DatabaseError);
    EXPECT_FALSE(fs::exists(dir_ / "inner.sqlite3"));
}

// --- Errors ---

TEST_F(FileDatabase, ConstraintViolationsAreIntegrityErrorsWithTheDatabasesMessage) {
    add_customer(*database_, "Kovo");
    database_->execute("INSERT INTO orders (customer, volume) VALUES (1, 8.0)");
    // The expected code is the full extended result code, not only its low byte.
    struct Case {
        const char* sql;
        const char* message;
        int code;
    };
    const Case cases[] = {
        {"INSERT INTO orders (customer) VALUES (999)", "FOREIGN KEY constraint failed",
         SQLITE_CONSTRAINT_FOREIGNKEY},
        // SQLite enforces ON DELETE RESTRICT through its trigger machinery.
        {"DELETE FROM customer WHERE id = 1", "FOREIGN KEY constraint failed",
         SQLITE_CONSTRAINT_TRIGGER},
        {"INSERT INTO customer (name) VALUES ('Kovo')", "UNIQUE constraint failed: customer.name",
         SQLITE_CONSTRAINT_UNIQUE},
        {"INSERT INTO customer (name) VALUES (NULL)", "NOT NULL constraint failed: customer.name",
         SQLITE_CONSTRAINT_NOTNULL},
        {"INSERT INTO orders (customer, volume) VALUES (1, 'much')",
         "cannot store TEXT value in REAL column orders.volume", SQLITE_CONSTRAINT_DATATYPE},
    };
    for (const Case& test_case : cases) {
        try {
            // Each failing statement runs outside a transaction. The checks after the loop expect
            // no transaction left open and the counts unchanged: one order and one customer.
            database_->execute(test_case.sql);
            ADD_FAILURE() << test_case.sql << " succeeded";
        } catch (const IntegrityError& error) {
            EXPECT_STREQ(error.what(), test_case.message) << test_case.sql;
            EXPECT_EQ(error.code(), test_case.code) << test_case.sql;
        }
    }
    EXPECT_FALSE(database_->in_transaction());
    EXPECT_EQ(database_->scalar("SELECT count(*) FROM orders"), 1);
    EXPECT_EQ(customer_names(*database_), std::vector<std::string>{"Kovo"});
}

TEST_F(FileDatabase, OtherFailuresAreDatabaseErrorsNamingTheSql) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT * FROM nowhere", "no such table: nowhere"},
        {"SELECT 1; SELECT 2", "more than one statement"},
    };
    for (const auto& [sql, reason] : cases) {
        try {
            database_->query(sql);
            ADD_FAILURE() << sql << " succeeded";
        } catch (const DatabaseError& error) {
            // These failures must be plain DatabaseError, neither of the narrower IntegrityError
            // or DatabaseBusy types, and the message must contain both the SQL and SQLite's
            // reason.
            EXPECT_EQ(dynamic_cast<const IntegrityError*>(&error), nullptr);
            EXPECT_EQ(dynamic_cast<const DatabaseBusy*>(&error), nullptr);
            EXPECT_NE(std::string(error.what()).find(sql), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
}

TEST(DatabaseBusyTimeout, AWriterLockedOutPastTheTimeoutGetsATransientError) {
    LogCapture log;
    TempDir dir;
    const std::string file = dir / "dispatch.sqlite3";
    // The second argument sets a busy timeout of 50 ms, so the locked-out write fails quickly.
    auto database = Database::mount(file, 50);
    database->execute("CREATE TABLE t (text TEXT) STRICT");
    database->execute("INSERT INTO t VALUES ('committed')");

    sqlite3* other_process = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other_process), SQLITE_OK);
    // The raw connection takes the write lock with BEGIN EXCLUSIVE and keeps it until its COMMIT
    // below.
    ASSERT_EQ(sqlite3_exec(other_process, "BEGIN EXCLUSIVE; INSERT INTO t VALUES ('pending')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    try {
        database->execute("INSERT INTO t VALUES ('mine')");
        ADD_FAILURE() << "wrote past an exclusive lock";
    } catch (const DatabaseBusy& error) {
        // A busy failure is expected to be a Transient error as well, with SQLITE_BUSY in the low
        // byte of its code.
        EXPECT_NE(dynamic_cast<const Transient*>(&error), nullptr);
        EXPECT_EQ(error.code() & 0xff, SQLITE_BUSY);
    }
    EXPECT_EQ(database->scalar("SELECT group_concat(text) FROM t"), "committed")
        << "readers do not wait for a writer";
    ASSERT_EQ(sqlite3_exec(other_process, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other_process);

    // Once the other connection has committed and closed, the same insert succeeds.
    database->execute("INSERT INTO t VALUES ('mine')");
    EXPECT_EQ(database->scalar("SELECT group_concat(text) FROM t"), "committed,pending,mine");
}

// --- Statements ---

TEST_F(FileDatabase, ValuesOfEveryKindRoundTrip) {
    // Covers null, a large integer, a double, UTF-8 text, a boolean and an empty string. The
    // boolean comes back as the integer 1, and the integer must stay an integer, not turn into a
    // double.
    const Row values = {nullptr, 4611686018427387904LL, -1.5, "žluťoučký kůň", true, ""};
    const auto rows = database_->query("SELECT ?, ?, ?, ?, ?, ?", values);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0], (Row{nullptr, 4611686018427387904LL, -1.5, "žluťoučký kůň", 1, ""}));
    EXPECT_TRUE(rows[0][1].is_number_integer());

    // An object cannot be bound, the unsigned value is above the signed 64-bit range SQLite
    // stores, and one value for two placeholders is too few. Each throws invalid_argument.
    EXPECT_THROW(database_->query("SELECT ?", {Value::object()}), std::invalid_argument);
    EXPECT_THROW(database_->query("SELECT ?", {Value(18446744073709551615ULL)}),
                 std::invalid_argument);
    EXPECT_THROW(database_->query("SELECT ?, ?", {1}), std::invalid_argument);
}

TEST_F(FileDatabase, ACachedStatementComesBackResetAndUnbound) {
    Connection& connection = database_->connection();
    // ?1 is used twice in the SQL, so one binding feeds both rows.
    Statement& first = connection.prepare("SELECT ?1 UNION ALL SELECT ?1 + 1");
    first.bind(1, 5);
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.column(0), 5);
    // prepare with the same SQL text returns the cached Statement. It comes back reset, not busy,
    // and with its bindings cleared, so ?1 reads as null.
    Statement& again = connection.prepare("SELECT ?1 UNION ALL SELECT ?1 + 1");
    EXPECT_EQ(&again, &first);
    EXPECT_FALSE(again.busy());
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.column(0), nullptr) << "the binding of its last use is gone";
}

TEST_F(FileDatabase, EachExecutionLogsItsSqlOnceAtDebugWhenQueryLoggingIsOn) {
    for (const char* name : {"a", "b", "c"}) {
        add_customer(*database_, name);
    }
    const std::string select = "SELECT name FROM customer";
    // Counts the exact DEBUG lines for select in a capture.
    auto lines_of = [&](const LogCapture& log) {
        const auto lines = log.lines();
        return std::count(lines.begin(), lines.end(), "DEBUG: " + select);
    };
    {
        LogCapture log;
        database_->query(select);
        EXPECT_EQ(lines_of(log), 0) << "silenced by default";
    }
    LogCapture log;
    // Query logging is a global switch. It is turned off again before the checks so later tests
    // run with the default.
    qel::log::set_query_logging(true);
    database_->query(select);
    database_->query(select);
    qel::log::set_query_logging(false);
    EXPECT_EQ(lines_of(log), 2) << "one line per execution, not per row";
}

// --- Mounting ---

TEST(Mount, LogsTheFileAndItsPragmas) {
    LogCapture log;
    TempDir dir;
    const std::string file = dir / "data/dispatch.sqlite3";
    auto database = Database::mount(file);
    auto pragma = [&](const char* name) {
        const Value value = database->scalar(std::string("PRAGMA ") + name);
        return value.is_string() ? value.get<std::string>() : value.dump();
    };
    const std::vector<std::string> expected = {
        "INFO: Using db file " + file,
        "INFO: DB Pragma cache_size: " + pragma("cache_size"),
        "INFO: DB Pragma journal_mode: wal",
        "INFO: DB Pragma journal_size_limit: " + pragma("journal_size_limit"),
        "INFO: DB Pragma busy_timeout: 10000ms",
        "INFO: DB Pragma page_size: " + pragma("page_size"),
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(InMemory, OneConnectionServesEveryThreadAndNoFolderIsMade) {
    LogCapture log;
    TempDir dir;
    // A file: URI with mode=memory is treated as an in-memory database, so the sub/ folder of its
    // path must not be created.
    auto database = Database::mount("file:" + (dir / "sub/dispatch.sqlite3") + "?mode=memory");
    EXPECT_TRUE(database->in_memory());
    EXPECT_FALSE(fs::exists(dir / "sub"));
    database->execute("CREATE TABLE t (text TEXT) STRICT");
    database->execute("INSERT INTO t VALUES ('shared')");
    Worker worker;
    // Both threads get the very same Connection, and the worker reads rows written from this
    // thread.
    EXPECT_EQ(worker.run([&] { return &database->connection(); }), &database->connection());
    EXPECT_EQ(worker.run([&] { return database->scalar("SELECT text FROM t"); }), "shared");
}

TEST(InMemory, AReadTransactionHoldsOtherWritersOffUntilItEnds) {
    auto database = Database::mount(":memory:");
    database->execute("CREATE TABLE t (text TEXT) STRICT");
    database->execute("INSERT INTO t VALUES ('first')");
    auto count = [&] { return database->scalar("SELECT count(*) FROM t"); };
    // The in-memory database has one connection, so this read transaction holds off the other
    // thread's write until end().
    ReadTransaction snapshot = database->read_transaction();
    std::thread writer([&] { database->execute("INSERT INTO t VALUES ('other')"); });
    EXPECT_EQ(count(), 1);
    // A write from the thread that holds the snapshot goes through at once and is visible to it,
    // giving a count of 2. The other thread's row arrives only after end(), giving 3.
    database->execute("INSERT INTO t VALUES ('own')");
    const Value with_own = count();
    snapshot.end();
    writer.join();
    EXPECT_EQ(with_own, 2);
    EXPECT_EQ(count(), 3);
}

// --- Migrations ---

class Migrations : public ::testing::Test {
protected:
    void write_migration(const std::string& name, const std::string& sql) {
        write_file(dir_.path() / "migrations" / name, sql);
    }
    // run_migrations returns the names of the scripts it ran in this call.
    std::vector<std::string> migrate() { return run_migrations(file(), folder()); }
    std::string file() const { return dir_ / "dispatch.sqlite3"; }
    std::string folder() const { return dir_ / "migrations"; }
    // tables() and history() open a fresh Connection each time, so they see what is on disk
    // regardless of other state.
    std::vector<std::string> tables() {
        std::vector<std::string> names;
        Connection connection(file());
        for (const Row& row : connection.query(
                 "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
            names.push_back(row[0].get<std::string>());
        }
        return names;
    }
    std::vector<std::string> history() {
        std::vector<std::string> names;
        Connection connection(file());
        for (const Row& row :
             connection.query("SELECT name FROM migration_history ORDER BY name")) {
            names.push_back(row[0].get<std::string>());
        }
        return names;
    }

    TempDir dir_;
};

TEST_F(Migrations, NewScriptsRunInNameOrderAndOnlyOnce) {
    // 0010 needs the table of 0002: run in any other order it fails.
    write_migration("0010_customer_city.sql", "ALTER TABLE customer ADD COLUMN city TEXT;");
    write_migration("0002_customer.sql",
                    "CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT NOT NULL) STRICT;");
    write_migration("README.md", "not a script");
    EXPECT_EQ(migrate(), (std::vector<std::string>{"0002_customer.sql", "0010_customer_city.sql"}));
    // A second run finds every script already recorded in the history and runs nothing.
    EXPECT_TRUE(migrate().empty());

    write_migration("0011_customer_name.sql", "CREATE INDEX customer_name ON customer (name);");
    EXPECT_EQ(migrate(), std::vector<std::string>{"0011_customer_name.sql"});
    EXPECT_EQ(history(), (std::vector<std::string>{"0002_customer.sql", "0010_customer_city.sql",
                                                   "0011_customer_name.sql"}));
}

TEST_F(Migrations, AFailingScriptStopsWithItsNameAndLeavesNothingOfItself) {
    write_migration("0001_customer.sql", "CREATE TABLE customer (id INTEGER PRIMARY KEY) STRICT;");
    // The second statement of this script fails. The expected state has no orders table and no
    // history entry for it, and 0003 is never reached.
    write_migration("0002_orders.sql", "CREATE TABLE orders (id INTEGER PRIMARY KEY) STRICT;\n"
                                       "INSERT INTO nowhere VALUES (1);");
    write_migration("0003_car.sql", "CREATE TABLE car (id INTEGER PRIMARY KEY) STRICT;");
    try {
        migrate();
        FAIL() << "the failing script went unnoticed";
    } catch (const DatabaseError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("0002_orders.sql"), std::string::npos) << message;
        EXPECT_NE(message.find("no such table: nowhere"), std::string::npos) << message;
    }
    EXPECT_EQ(tables(), (std::vector<std::string>{"customer", "migration_history"}));
    EXPECT_EQ(history(), std::vector<std::string>{"0001_customer.sql"});

    // Once the script is corrected, it and the script after it run on the next migration.
    write_migration("0002_orders.sql", "CREATE TABLE orders (id INTEGER PRIMARY KEY) STRICT;");
    EXPECT_EQ(migrate(), (std::vector<std::string>{"0002_orders.sql", "0003_car.sql"}));
}

TEST_F(Migrations, AMissingFolderIsAnError) {
    // The migrations folder was never created, so run_migrations throws.
    EXPECT_THROW(migrate(), std::runtime_error);
}

TEST_F(Migrations, MountAndMigrateBindsAndInitialisesANewFileOnce) {
    LogCapture log;
    write_migration("0001_customer.sql", SCHEMA);
    // The var/data folders do not exist yet. A new file logs the auto-initialisation warning, and
    // the migrations line follows it directly.
    const std::string file = dir_ / "var/data/dispatch.sqlite3";
    const std::string warning =
        "WARNING: DB file " + file + " does not exist, performing auto initialization";

    // mount_and_migrate_db binds the mounted database globally; database() returns it until
    // unbind_database(), and calling it after unbinding throws logic_error.
    EXPECT_EQ(mount_and_migrate_db(file, folder()), std::vector<std::string>{"0001_customer.sql"});
    EXPECT_EQ(database().path(), file);
    add_customer(database(), "Kovo");
    const auto lines = log.lines();
    const auto warning_at = std::find(lines.begin(), lines.end(), warning);
    ASSERT_NE(warning_at, lines.end());
    EXPECT_EQ(std::find(warning_at, lines.end(), "INFO: will run db migrations"), warning_at + 1);

    unbind_database();
    EXPECT_THROW(database(), std::logic_error);
    LogCapture second_log;
    // A second mount of the existing file gives no warning, runs no script and keeps the customer
    // written before.
    EXPECT_TRUE(mount_and_migrate_db(file, folder()).empty());
    EXPECT_FALSE(second_log.contains("does not exist"));
    EXPECT_TRUE(second_log.contains("INFO: will run db migrations"));
    EXPECT_EQ(customer_names(database()), std::vector<std::string>{"Kovo"});
    // Unbinding here keeps the global binding from leaking into other tests.
    unbind_database();
}

TEST_F(Migrations, AnInMemoryDatabaseIsMigratedThroughItsOwnConnection) {
    LogCapture log;
    write_migration("0001_customer.sql", SCHEMA);
    // Another connection to :memory: would open a separate, empty database, so the migrations must
    // run through the mounted database's own connection.
    EXPECT_EQ(mount_and_migrate_db(":memory:", folder()),
              std::vector<std::string>{"0001_customer.sql"});
    add_customer(database(), "Kovo");
    EXPECT_EQ(customer_names(database()), std::vector<std::string>{"Kovo"});
    unbind_database();
}

// --- The database path ---

TEST(DbFile, ExpandsALeadingTildeOrFallsBackToTheDefaultFile) {
    // HOME is saved and restored so the change does not leak into other tests. Its value is copied
    // into a string because setenv may invalidate the pointer getenv returned.
    const char* saved_home = std::getenv("HOME");
    const std::string restore = saved_home != nullptr ? saved_home : "";
    setenv("HOME", "/home/plant", 1);
    // No path and an empty path both fall back to the default file. A leading ~ alone or ~/
    // expands from HOME. ~user and a ~ that is not at the start are left as they are.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, installation().default_db_file},
        {"", installation().default_db_file},
        {"~", "/home/plant"},
        {"~/data/dispatch.sqlite3", "/home/plant/data/dispatch.sqlite3"},
        {"~plant/dispatch.sqlite3", "~plant/dispatch.sqlite3"},
        {"/srv/dispatch.sqlite3", "/srv/dispatch.sqlite3"},
        {"data/~/dispatch.sqlite3", "data/~/dispatch.sqlite3"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(db_file(given), expected) << given.value_or("(none)");
    }
    if (saved_home != nullptr) {
        setenv("HOME", restore.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

} // namespace
} // namespace qeldispatch::db
