// The connections, statements, transactions and migrations of the server's SQLite database.
#include "qeldispatch/model/db/database.hpp"

#include "common/log/log.hpp"
#include "qeldispatch/base/installation.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

namespace qeldispatch::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* MIGRATION_HISTORY_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS migration_history ("
    "name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL) STRICT";

bool is_in_memory_path(const std::string& path) {
    return path.find(":memory:") != std::string::npos ||
           path.find("mode=memory") != std::string::npos;
}

[[noreturn]] void throw_error(int code, const std::string& sqlite_message,
                              const std::string& context) {
    switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
        // Callers show this one to people, so it stays SQLite's own words.
        throw IntegrityError(sqlite_message, code);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        throw DatabaseBusy(context + ": " + sqlite_message, code);
    default:
        throw DatabaseError(context + ": " + sqlite_message, code);
    }
}

[[noreturn]] void throw_last_error(sqlite3* handle, const std::string& context) {
    throw_error(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle), context);
}

std::string in_quotes(std::string_view sql) {
    std::string text;
    text.reserve(sql.size() + 2);
    text += '"';
    text += sql;
    text += '"';
    return text;
}

void log_query(std::string_view sql) {
    const auto logger = qel::log::query_log();
    if (logger->should_log(spdlog::level::debug)) {
        logger->log(spdlog::level::debug, spdlog::string_view_t(sql.data(), sql.size()));
    }
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The statement that starts `script`, as far as a failure message needs it.
std::string_view first_statement(std::string_view script) {
    const auto end = script.find(';');
    return trimmed(script.substr(0, end == std::string_view::npos ? script.size() : end + 1));
}

std::string pragma_text(const Value& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string savepoint_name(int level) {
    return "qel_level_" + std::to_string(level);
}

} // namespace

// The idle readers of one database. A thread that ends gives its reader back here; the next
// thread that needs one takes it, with its prepared statements.
struct ReaderPool {
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> idle;
    bool closed = false; // the database is gone: nothing is taken or kept any more

    std::shared_ptr<Connection> take() {
        const std::lock_guard lock(mutex);
        if (closed || idle.empty()) {
            return nullptr;
        }
        auto reader = std::move(idle.back());
        idle.pop_back();
        return reader;
    }

    // Keeps `reader` for the next thread, or closes it when the pool is full or closed.
    void give_back(std::shared_ptr<Connection> reader) noexcept {
        try {
            // A statement left stepped would pin its snapshot, and with it the write-ahead log.
            reader->reset_statements();
            const std::lock_guard lock(mutex);
            if (!closed && idle.size() < IDLE_READER_CAPACITY) {
                idle.push_back(std::move(reader));
            }
        } catch (...) {
            // A reader that cannot be kept is closed below, by its last owner.
        }
    }
};

namespace {

// What a thread keeps for one database: its reader connection and the id of its last insert.
// Keyed by the database's id, never by its address, which a later database may reuse.
struct ThreadDatabaseState {
    std::uint64_t database_id;
    std::shared_ptr<const std::atomic<bool>> database_alive;
    std::shared_ptr<Connection> reader; // stays null for an in-memory database
    std::shared_ptr<ReaderPool> reader_pool;
    long long last_insert_rowid = 0;
    bool in_read_transaction = false; // the reader holds a snapshot for a ReadTransaction
};

// True once the calling thread's states are destroyed: at the main thread's exit they go before
// the static objects, and a database destroyed by a static destructor must not touch them.
thread_local bool thread_states_gone = false;

struct ThreadStates {
    std::vector<ThreadDatabaseState> list;
    ThreadStates() = default;
    ThreadStates(const ThreadStates&) = delete;
    ThreadStates& operator=(const ThreadStates&) = delete;
    ~ThreadStates() {
        thread_states_gone = true;
        for (auto& state : list) {
            if (state.reader != nullptr && state.reader_pool != nullptr) {
                state.reader_pool->give_back(std::move(state.reader));
            }
        }
    }
};

// Destroyed at the thread's exit, which closes its readers.
thread_local ThreadStates thread_states_holder;

ThreadDatabaseState& thread_state(std::uint64_t database_id,
                                  const std::shared_ptr<std::atomic<bool>>& database_alive) {
    auto& thread_states = thread_states_holder.list;
    for (auto& state : thread_states) {
        if (state.database_id == database_id) {
            return state;
        }
    }
    // The database's destructor closed the readers of databases gone since, before marking them
    // dead, so dropping them here touches nothing that it still uses.
    std::erase_if(thread_states, [](const ThreadDatabaseState& state) {
        return !state.database_alive->load(std::memory_order_acquire);
    });
    return thread_states.emplace_back(
        ThreadDatabaseState{database_id, database_alive, nullptr, nullptr});
}

std::atomic<std::uint64_t> next_database_id{1};

// The tables read by the statement being prepared on this thread, filled by the authorizer;
// null while no Statement is being constructed (SQLite also prepares a statement anew by itself
// after a schema change).
thread_local std::vector<std::string>* tables_being_read = nullptr;

// The authorizer of every connection: it allows everything and notes the tables read. Installed
// once per connection, since installing one expires every statement already prepared.
int note_table_read(void* /*unused*/, int action, const char* table, const char* /*column*/,
                    const char* /*database*/, const char* /*trigger_or_view*/) {
    if (action == SQLITE_READ && table != nullptr && tables_being_read != nullptr) {
        auto& tables = *tables_being_read;
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) {
            tables.emplace_back(table);
        }
    }
    return SQLITE_OK;
}

std::string read_script(const fs::path& file_name) {
    std::ifstream in(file_name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
        throw std::runtime_error("cannot read migration " + file_name.string());
    }
    return content.str();
}

std::vector<std::string> apply_migrations(Connection& connection,
                                          const std::string& migrations_folder) {
    std::error_code error;
    if (!fs::is_directory(migrations_folder, error)) {
        throw std::runtime_error("Migrations folder " + migrations_folder + " does not exist");
    }
    std::vector<std::string> scripts;
    for (const auto& entry : fs::directory_iterator(migrations_folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".sql") {
            scripts.push_back(entry.path().filename().string());
        }
    }
    std::sort(scripts.begin(), scripts.end());

    connection.execute_script(MIGRATION_HISTORY_TABLE_SQL);
    std::set<std::string> recorded;
    for (const Row& row : connection.query("SELECT name FROM migration_history")) {
        recorded.insert(row[0].get<std::string>());
    }

    std::vector<std::string> applied;
    for (const std::string& name : scripts) {
        if (recorded.contains(name)) {
            continue;
        }
        const std::string script = read_script(fs::path(migrations_folder) / name);
        try {
            connection.execute("BEGIN EXCLUSIVE");
            connection.execute_script(script);
            connection.execute("INSERT INTO migration_history (name, applied_at) "
                               "VALUES (?, unixepoch())",
                               {name});
            connection.execute("COMMIT");
        } catch (const DatabaseError& failure) {
            if (sqlite3_get_autocommit(connection.handle()) == 0) {
                try {
                    connection.execute("ROLLBACK");
                } catch (const DatabaseError&) {
                    // The failure below is the one worth reporting.
                }
            }
            throw DatabaseError("Migration " + name + " failed: " + failure.what(), failure.code());
        }
        applied.push_back(name);
    }
    return applied;
}

} // namespace

DatabaseError::DatabaseError(const std::string& message, int code)
    : std::runtime_error(message), code_(code) {}

// --- Statement ---

Statement::Statement(sqlite3* connection, std::string_view sql)
    : connection_(connection), sql_(sql) {
    const char* tail = nullptr;
    tables_being_read = &tables_read_;
    const int code = sqlite3_prepare_v3(connection_, sql_.data(), static_cast<int>(sql_.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement_, &tail);
    tables_being_read = nullptr;
    if (code != SQLITE_OK) {
        throw_last_error(connection_, "cannot prepare " + in_quotes(sql_));
    }
    if (statement_ == nullptr) {
        throw DatabaseError("no statement in " + in_quotes(sql_), SQLITE_MISUSE);
    }
    // Whatever followed the first statement would be dropped without a word.
    const std::string_view rest(tail, sql_.data() + sql_.size() - tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(statement_);
        throw DatabaseError("more than one statement in " + in_quotes(sql_), SQLITE_MISUSE);
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, const Value& value) {
    int code = SQLITE_OK;
    switch (value.type()) {
    case Value::value_t::null:
        code = sqlite3_bind_null(statement_, index);
        break;
    case Value::value_t::boolean:
        code = sqlite3_bind_int(statement_, index, value.get<bool>() ? 1 : 0);
        break;
    case Value::value_t::number_integer:
        code = sqlite3_bind_int64(statement_, index, value.get<std::int64_t>());
        break;
    case Value::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::invalid_argument("integer " + value.dump() + " out of range for parameter " +
                                        std::to_string(index) + " of " + in_quotes(sql_));
        }
        code = sqlite3_bind_int64(statement_, index, static_cast<std::int64_t>(number));
        break;
    }
    case Value::value_t::number_float:
        code = sqlite3_bind_double(statement_, index, value.get<double>());
        break;
    case Value::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        code = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
        break;
    }
    default:
        throw std::invalid_argument(std::string("cannot bind a JSON ") + value.type_name() +
                                    " to parameter " + std::to_string(index) + " of " +
                                    in_quotes(sql_));
    }
    if (code != SQLITE_OK) {
        throw_last_error(connection_, "cannot bind parameter " + std::to_string(index) + " of " +
                                          in_quotes(sql_));
    }
    return *this;
}

Statement& Statement::bind_all(const Row& values) {
    const int expected = sqlite3_bind_parameter_count(statement_);
    if (static_cast<std::size_t>(expected) != values.size()) {
        throw std::invalid_argument(in_quotes(sql_) + " takes " + std::to_string(expected) +
                                    " parameters, not " + std::to_string(values.size()));
    }
    for (int index = 0; index < expected; ++index) {
        bind(index + 1, values[static_cast<std::size_t>(index)]);
    }
    return *this;
}

bool Statement::step() {
    if (!logged_) {
        logged_ = true;
        log_query(sql_);
    }
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return true;
    }
    // Stepped again, a finished statement runs anew, so it is logged anew.
    logged_ = false;
    if (code == SQLITE_DONE) {
        return false;
    }
    const int extended_code = sqlite3_extended_errcode(connection_);
    const std::string message = sqlite3_errmsg(connection_);
    // Left as it is, a failed read would keep its snapshot and a write its statement journal.
    sqlite3_reset(statement_);
    throw_error(extended_code, message, "running " + in_quotes(sql_));
}

Value Statement::column(int index) const {
    switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER:
        return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement_, index)));
    case SQLITE_FLOAT:
        return Value(sqlite3_column_double(statement_, index));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
        return Value(
            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index))));
    }
    case SQLITE_BLOB: {
        const auto* bytes =
            static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
        return Value::binary(std::vector<std::uint8_t>(bytes, bytes + size));
    }
    default:
        return Value(nullptr);
    }
}

int Statement::column_count() const {
    return sqlite3_column_count(statement_);
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(statement_, index);
    return name != nullptr ? name : "";
}

void Statement::reset() {
    // The code returned repeats the last step's failure, which was reported then.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    logged_ = false;
}

bool Statement::busy() const {
    return sqlite3_stmt_busy(statement_) != 0;
}

// --- Connection ---

Connection::Connection(const std::string& path) : Connection(path, nullptr) {}

Connection::Connection(const std::string& path, const ConnectionSettings& settings)
    : Connection(path, &settings) {}

Connection::Connection(const std::string& path, const ConnectionSettings* settings) {
    // The connection of an in-memory database is shared by every thread, so SQLite serialises
    // its calls; every other one is used by one thread at a time and needs no mutex of its own.
    const int threading = is_in_memory_path(path) ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &handle_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                         SQLITE_OPEN_EXRESCODE | threading,
                                     nullptr);
    if (code != SQLITE_OK) {
        const int extended_code = handle_ != nullptr ? sqlite3_extended_errcode(handle_) : code;
        const std::string message =
            handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw_error(extended_code, message, "cannot open database " + in_quotes(path));
    }
    sqlite3_set_authorizer(handle_, note_table_read, nullptr);
    if (settings == nullptr) {
        return;
    }
    try {
        // The timeout first: switching to WAL may have to wait for another connection.
        sqlite3_busy_timeout(handle_, settings->busy_timeout_ms);
        execute_script("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
        if (settings->query_only) {
            execute_script("PRAGMA query_only=ON;");
        }
    } catch (...) {
        close();
        throw;
    }
}

Connection::~Connection() {
    close();
}

void Connection::reset_statements() {
    for (const auto& statement : statements_) {
        statement->reset();
    }
}

bool Connection::holds_snapshot() const {
    sqlite3* handle = open_handle();
    if (sqlite3_get_autocommit(handle) == 0) {
        return true;
    }
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(handle, statement)) {
        if (sqlite3_stmt_busy(statement) != 0) {
            return true;
        }
    }
    return false;
}

void Connection::close() {
    if (handle_ == nullptr) {
        return;
    }
    index_.clear();
    statements_.clear();
    sqlite3_finalize(data_version_);
    data_version_ = nullptr;
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
}

long long Connection::data_version() {
    sqlite3* handle = open_handle();
    if (data_version_ == nullptr && sqlite3_prepare_v2(handle, "PRAGMA data_version", -1,
                                                       &data_version_, nullptr) != SQLITE_OK) {
        throw_last_error(handle, "cannot prepare \"PRAGMA data_version\"");
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> reset_after(data_version_,
                                                                            sqlite3_reset);
    if (sqlite3_step(data_version_) != SQLITE_ROW) {
        throw_last_error(handle, "running \"PRAGMA data_version\"");
    }
    return sqlite3_column_int64(data_version_, 0);
}

sqlite3* Connection::open_handle() const {
    if (handle_ == nullptr) {
        throw DatabaseError("the database connection is closed", SQLITE_MISUSE);
    }
    return handle_;
}

void Connection::execute_script(std::string_view sql) {
    sqlite3* handle = open_handle();
    const char* rest = sql.data();
    const char* const end = sql.data() + sql.size();
    while (rest < end) {
        sqlite3_stmt* raw_statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(handle, rest, static_cast<int>(end - rest), &raw_statement, &tail) !=
            SQLITE_OK) {
            throw_last_error(handle, "cannot prepare " + in_quotes(first_statement(
                                                             {rest, std::size_t(end - rest)})));
        }
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw_statement,
                                                                              sqlite3_finalize);
        const std::string_view text = trimmed({rest, static_cast<std::size_t>(tail - rest)});
        rest = tail;
        if (statement == nullptr) {
            continue; // only blanks or a comment
        }
        log_query(text);
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        }
        if (code != SQLITE_DONE) {
            throw_last_error(handle, "running " + in_quotes(text));
        }
    }
}

Statement& Connection::prepare(const std::string& sql) {
    // A loop of inserts prepares the same statement again and again.
    if (statements_.empty() || statements_.front()->sql() != sql) {
        const auto found = index_.find(std::string_view(sql));
        if (found != index_.end()) {
            statements_.splice(statements_.begin(), statements_, found->second);
        } else {
            statements_.push_front(std::make_unique<Statement>(open_handle(), sql));
            index_.emplace(statements_.front()->sql(), statements_.begin());
            // Finalize the least recently used, sparing one that is still being stepped.
            auto candidate = statements_.end();
            while (statements_.size() > STATEMENT_CACHE_CAPACITY &&
                   candidate != std::next(statements_.begin())) {
                --candidate;
                if (!(*candidate)->busy()) {
                    index_.erase((*candidate)->sql());
                    candidate = statements_.erase(candidate);
                }
            }
        }
    }
    Statement& statement = *statements_.front();
    statement.reset();
    if (read_record_ != nullptr) {
        read_record_->insert(statement.tables_read().begin(), statement.tables_read().end());
    }
    return statement;
}

std::vector<Row> Connection::query(const std::string& sql, const Row& parameters) {
    Statement& statement = prepare(sql);
    statement.bind_all(parameters);
    std::vector<Row> rows;
    const int column_count = statement.column_count();
    try {
        while (statement.step()) {
            Row row;
            row.reserve(static_cast<std::size_t>(column_count));
            for (int column = 0; column < column_count; ++column) {
                row.push_back(statement.column(column));
            }
            rows.push_back(std::move(row));
        }
    } catch (...) {
        statement.reset();
        throw;
    }
    return rows;
}

long long Connection::execute(const std::string& sql, const Row& parameters) {
    Statement& statement = prepare(sql);
    statement.bind_all(parameters);
    while (statement.step()) {
        // Rows of a RETURNING clause; the caller asked only for the count.
    }
    return sqlite3_changes64(handle_);
}

long long Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(open_handle());
}

Value Connection::scalar(const std::string& sql, const Row& parameters) {
    Statement& statement = prepare(sql);
    statement.bind_all(parameters);
    Value result;
    if (statement.step()) {
        result = statement.column(0);
    }
    // Ends the read at once instead of holding its snapshot until the next use.
    statement.reset();
    return result;
}

// --- Database ---

Database::Database(std::string path, bool in_memory, int busy_timeout_ms)
    : path_(std::move(path)), in_memory_(in_memory), busy_timeout_ms_(busy_timeout_ms),
      id_(next_database_id++), alive_(std::make_shared<std::atomic<bool>>(true)),
      reader_pool_(std::make_shared<ReaderPool>()),
      writer_(std::make_unique<Connection>(path_, ConnectionSettings{busy_timeout_ms_, false})) {
    // Called for every row the writer inserts, changes or deletes, on the thread that writes.
    sqlite3_update_hook(
        writer_->handle(),
        [](void* self, int /*operation*/, const char* /*database*/, const char* table,
           sqlite3_int64 /*rowid*/) { static_cast<Database*>(self)->count_rows_written(table, 1); },
        this);
    if (!in_memory_) {
        watcher_ = std::make_unique<Connection>(path_, ConnectionSettings{busy_timeout_ms_, true});
        watched_version_ = watcher_->data_version();
        writer_version_ = writer_->data_version();
    }
}

std::unique_ptr<Database> Database::mount(const std::string& path, int busy_timeout_ms) {
    if (path.empty()) {
        throw std::invalid_argument("empty database path");
    }
    spdlog::info("Using db file {}", path);
    const bool in_memory = is_in_memory_path(path);
    if (!in_memory && !path.starts_with("file:")) {
        const fs::path folder = fs::path(path).parent_path();
        if (!folder.empty()) {
            fs::create_directories(folder);
        }
    }
    std::unique_ptr<Database> database(new Database(path, in_memory, busy_timeout_ms));
    Connection& writer = *database->writer_;
    spdlog::info("DB Pragma cache_size: {}", pragma_text(writer.scalar("PRAGMA cache_size")));
    spdlog::info("DB Pragma journal_mode: {}", pragma_text(writer.scalar("PRAGMA journal_mode")));
    spdlog::info("DB Pragma journal_size_limit: {}",
                 pragma_text(writer.scalar("PRAGMA journal_size_limit")));
    spdlog::info("DB Pragma busy_timeout: {}ms", pragma_text(writer.scalar("PRAGMA busy_timeout")));
    spdlog::info("DB Pragma page_size: {}", pragma_text(writer.scalar("PRAGMA page_size")));
    return database;
}

Database::~Database() {
    std::vector<std::shared_ptr<Connection>> held;
    {
        const std::lock_guard lock(reader_pool_->mutex);
        reader_pool_->closed = true;
        held = std::move(reader_pool_->idle);
        reader_pool_->idle.clear();
    }
    {
        const std::lock_guard lock(readers_mutex_);
        for (const auto& weak_reader : readers_) {
            if (auto reader = weak_reader.lock()) {
                held.push_back(std::move(reader));
            }
        }
        readers_.clear();
    }
    for (const auto& reader : held) {
        reader->close();
    }
    held.clear();
    alive_->store(false, std::memory_order_release);
    if (!thread_states_gone) {
        std::erase_if(thread_states_holder.list, [this](const ThreadDatabaseState& state) {
            return state.database_id == id_;
        });
    }
}

Connection& Database::reader() {
    ThreadDatabaseState& state = thread_state(id_, alive_);
    if (state.reader == nullptr) {
        state.reader_pool = reader_pool_;
        if (auto kept = reader_pool_->take()) {
            state.reader = std::move(kept);
            return *state.reader;
        }
        auto reader =
            std::make_shared<Connection>(path_, ConnectionSettings{busy_timeout_ms_, true});
        {
            const std::lock_guard lock(readers_mutex_);
            std::erase_if(readers_, [](const auto& weak_reader) { return weak_reader.expired(); });
            readers_.push_back(reader);
        }
        state.reader = std::move(reader);
    }
    return *state.reader;
}

Connection& Database::connection() {
    if (in_memory_ || in_transaction()) {
        return *writer_;
    }
    return reader();
}

std::vector<Row> Database::query(const std::string& sql, const Row& parameters) {
    if (in_memory_ && !in_transaction()) {
        const std::lock_guard lock(writer_mutex_);
        return writer_->query(sql, parameters);
    }
    return connection().query(sql, parameters);
}

Value Database::scalar(const std::string& sql, const Row& parameters) {
    if (in_memory_ && !in_transaction()) {
        const std::lock_guard lock(writer_mutex_);
        return writer_->scalar(sql, parameters);
    }
    return connection().scalar(sql, parameters);
}

long long Database::execute(const std::string& sql, const Row& parameters) {
    if (in_transaction()) {
        return writer_->execute(sql, parameters);
    }
    return with_transaction([&] { return writer_->execute(sql, parameters); });
}

long long Database::last_insert_rowid() {
    if (in_transaction()) {
        return writer_->last_insert_rowid();
    }
    return thread_state(id_, alive_).last_insert_rowid;
}

Transaction Database::transaction() {
    if (in_transaction()) {
        const int level = static_cast<int>(open_levels_.size());
        writer_->execute("SAVEPOINT " + savepoint_name(level));
        open_levels_.push_back(++next_serial_);
        return Transaction(*this, level, open_levels_.back());
    }
    std::unique_lock lock(writer_mutex_);
    // Exclusive from the start: a deferred transaction that read first could not write later.
    writer_->execute("BEGIN EXCLUSIVE");
    // So that last_insert_rowid() never reports another thread's insert.
    sqlite3_set_last_insert_rowid(writer_->handle(), 0);
    written_tables_.clear();
    reported_rows_ = 0;
    changes_at_begin_ = sqlite3_total_changes64(writer_->handle());
    lock.release(); // held until the transaction ends
    owner_.store(std::this_thread::get_id());
    open_levels_.assign(1, ++next_serial_);
    return Transaction(*this, 0, open_levels_.back());
}

ReadTransaction Database::read_transaction() {
    if (in_transaction()) {
        return ReadTransaction(nullptr, std::nullopt);
    }
    if (in_memory_) {
        return ReadTransaction(this, transaction());
    }
    if (thread_state(id_, alive_).in_read_transaction) {
        return ReadTransaction(nullptr, std::nullopt);
    }
    Connection& connection = reader();
    connection.execute("BEGIN");
    try {
        // A deferred transaction takes its snapshot at its first read, so take it now.
        connection.scalar("SELECT count(*) FROM sqlite_schema");
    } catch (...) {
        connection.execute("ROLLBACK");
        throw;
    }
    thread_state(id_, alive_).in_read_transaction = true;
    return ReadTransaction(this, std::nullopt);
}

void Database::end_read() {
    ThreadDatabaseState& state = thread_state(id_, alive_);
    state.in_read_transaction = false;
    // A statement left stepped would keep the snapshot after the end.
    state.reader->reset_statements();
    state.reader->execute("COMMIT");
}

bool Database::is_open(int level, std::uint64_t serial) const {
    // Only the owning thread touches open_levels_, so the others stop at the first test.
    return in_transaction() && static_cast<std::size_t>(level) < open_levels_.size() &&
           open_levels_[static_cast<std::size_t>(level)] == serial;
}

void Database::end(int level, std::uint64_t serial, Ending ending) {
    if (!is_open(level, serial)) {
        throw std::logic_error("the transaction has already ended or belongs to another thread");
    }
    if (ending == Ending::COMMIT && open_levels_.size() != static_cast<std::size_t>(level) + 1) {
        throw std::logic_error("cannot commit a transaction while one nested in it is open");
    }
    // SQLite itself rolls the whole transaction back after some failures (a full disk, an I/O
    // error); there is nothing left to roll back then.
    const bool sqlite_rolled_back = sqlite3_get_autocommit(writer_->handle()) != 0;
    if (level > 0) {
        const std::string name = savepoint_name(level);
        const auto ended = static_cast<std::size_t>(level);
        if (ending == Ending::COMMIT) {
            writer_->execute("RELEASE " + name);
            for (auto& [action_level, action] : commit_actions_) {
                action_level = std::min(action_level, ended - 1);
            }
            for (auto& [action_level, action] : rollback_actions_) {
                action_level = std::min(action_level, ended - 1);
            }
        } else {
            // Rows read before may be back as they were: stamps taken before no longer match.
            ++savepoint_rollbacks_;
            if (!sqlite_rolled_back) {
                writer_->execute("ROLLBACK TO " + name);
                writer_->execute("RELEASE " + name);
            }
            std::erase_if(commit_actions_,
                          [ended](const auto& entry) { return entry.first >= ended; });
            run_rollback_actions(ended);
        }
        open_levels_.resize(ended);
        return;
    }
    try {
        if (ending == Ending::COMMIT) {
            writer_->execute("COMMIT");
            count_committed_changes();
            rollback_actions_.clear();
            if (const long long rowid = writer_->last_insert_rowid(); rowid != 0) {
                thread_state(id_, alive_).last_insert_rowid = rowid;
            }
            run_commit_actions();
        } else {
            if (!sqlite_rolled_back) {
                writer_->execute("ROLLBACK");
            }
            run_rollback_actions(0);
        }
    } catch (...) {
        // A failed COMMIT (a deferred constraint, an I/O error) leaves the transaction open.
        if (sqlite3_get_autocommit(writer_->handle()) == 0) {
            try {
                writer_->execute("ROLLBACK");
            } catch (const DatabaseError& error) {
                spdlog::error("rollback after a failed transaction end failed: {}", error.what());
            }
        }
        // Nothing of the transaction is stored (a failed ROLLBACK ends it all the same when the
        // connection is released), so what it did outside the database goes too.
        run_rollback_actions(0);
        release_writer();
        throw;
    }
    release_writer();
}

bool Database::written_in_transaction(std::string_view table) const {
    if (!in_transaction()) {
        return false;
    }
    return written_tables_.find(table) != written_tables_.end() || unreported_rows() > 0;
}

void Database::count_rows_written(std::string_view table, std::int64_t rows) {
    reported_rows_ += rows;
    const auto written = written_tables_.find(table);
    if (written == written_tables_.end()) {
        written_tables_.emplace(table, rows);
    } else {
        written->second += rows;
    }
}

std::int64_t Database::unreported_rows() const {
    return sqlite3_total_changes64(writer_->handle()) - changes_at_begin_ - reported_rows_;
}

void Database::note_rows_written(std::string_view table, std::int64_t rows) {
    if (!in_transaction()) {
        throw std::logic_error("rows written are noted inside the transaction that wrote them");
    }
    if (rows > 0) {
        count_rows_written(table, rows);
    }
}

std::optional<TableStamp> Database::table_stamp(std::string_view table) const {
    if (!in_transaction()) {
        return std::nullopt;
    }
    const auto written = written_tables_.find(table);
    return TableStamp{id_, open_levels_.front(),
                      written == written_tables_.end() ? 0 : written->second, savepoint_rollbacks_,
                      unreported_rows()};
}

void Database::count_committed_changes() noexcept {
    // Rows the update hook does not report (a DELETE without WHERE empties the table at once,
    // a REPLACE deletes the rows in its way silently) leave SQLite's count of changes higher.
    const bool unreported = unreported_rows() > 0;
    try {
        const std::lock_guard lock(changes_mutex_);
        try {
            for (const auto& [table, rows] : written_tables_) {
                ++change_counts_.tables[table];
            }
            if (unreported) {
                ++change_counts_.elsewhere;
            }
            if (watcher_ != nullptr) {
                // The watcher's version now includes this commit. Whatever another connection
                // committed before this commit or after it, up to the writer's look below, shows
                // in the writer's version; what it commits later, in the watcher's.
                watched_version_ = watcher_->data_version();
                const long long writer_version = writer_->data_version();
                if (writer_version != writer_version_) {
                    ++change_counts_.elsewhere;
                    writer_version_ = writer_version;
                }
            }
        } catch (const std::exception& error) {
            // Counted as a change of every table, and looked at again by the next reader.
            spdlog::error("cannot look for commits of other connections: {}", error.what());
            ++change_counts_.elsewhere;
            watched_version_.reset();
        }
    } catch (const std::exception& error) {
        spdlog::error("cannot count the committed changes: {}", error.what());
    }
    written_tables_.clear();
}

void Database::look_for_commits_elsewhere() {
    if (watcher_ == nullptr) {
        return;
    }
    const long long version = watcher_->data_version();
    if (version != watched_version_) {
        // Another connection's commit, or one of this process not counted yet (counted again
        // then): either way every table may have changed.
        ++change_counts_.elsewhere;
        watched_version_ = version;
    }
}

ChangeCounts Database::change_counts() {
    const std::lock_guard lock(changes_mutex_);
    try {
        look_for_commits_elsewhere();
    } catch (const DatabaseError& error) {
        spdlog::error("cannot look for commits of other connections: {}", error.what());
        ++change_counts_.elsewhere;
        watched_version_.reset();
    }
    return change_counts_;
}

bool Database::reads_latest_commit() {
    if (in_memory_ || in_transaction()) {
        return false;
    }
    return !reader().holds_snapshot();
}

void Database::with_file_at_rest(const std::function<void()>& work) {
    if (in_transaction()) {
        throw std::logic_error("the database file cannot rest inside a transaction");
    }
    const std::lock_guard lock(writer_mutex_);
    if (!in_memory_) {
        writer_->scalar("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    work();
}

void Database::backup(const std::string& target) {
    if (in_transaction()) {
        throw std::logic_error("the database cannot be backed up inside a transaction");
    }
    const std::string temporary = target + "_";
    std::error_code ignored;
    fs::remove(temporary, ignored);
    {
        // Held for the whole copy: no writer of this process can change a page under it, and
        // a transaction still open is finished first.
        const std::lock_guard lock(writer_mutex_);
        Connection copy(temporary);
        sqlite3_backup* backup =
            sqlite3_backup_init(copy.handle(), "main", writer_->handle(), "main");
        if (backup == nullptr) {
            const int code = sqlite3_extended_errcode(copy.handle());
            const std::string message = sqlite3_errmsg(copy.handle());
            copy.close();
            fs::remove(temporary, ignored);
            throw_error(code, message, "cannot back up the database to " + in_quotes(temporary));
        }
        const int step_code = sqlite3_backup_step(backup, -1);
        const int finish_code = sqlite3_backup_finish(backup);
        if (step_code != SQLITE_DONE || finish_code != SQLITE_OK) {
            const int code = step_code != SQLITE_DONE ? step_code : finish_code;
            copy.close();
            fs::remove(temporary, ignored);
            throw DatabaseError("backup of the database to " + in_quotes(temporary) +
                                    " failed: " + sqlite3_errstr(code),
                                code);
        }
    }
    std::string verdict;
    {
        Connection copy(temporary);
        for (const Row& row : copy.query("PRAGMA quick_check")) {
            verdict += (verdict.empty() ? "" : "; ") + pragma_text(row[0]);
        }
    }
    if (verdict != "ok") {
        fs::remove(temporary, ignored);
        throw DatabaseError("the backup " + in_quotes(temporary) +
                                " failed the quick check: " + verdict,
                            SQLITE_CORRUPT);
    }
    fs::rename(temporary, target);
}

void Database::after_commit(std::function<void()> action) {
    if (!in_transaction()) {
        action();
        return;
    }
    commit_actions_.emplace_back(open_levels_.size() - 1, std::move(action));
}

void Database::after_rollback(std::function<void()> action) {
    if (!in_transaction()) {
        return;
    }
    rollback_actions_.emplace_back(open_levels_.size() - 1, std::move(action));
}

void Database::run_rollback_actions(std::size_t from_level) noexcept {
    std::vector<std::function<void()>> undone;
    for (auto entry = rollback_actions_.rbegin(); entry != rollback_actions_.rend(); ++entry) {
        if (entry->first >= from_level) {
            undone.push_back(std::move(entry->second));
        }
    }
    std::erase_if(rollback_actions_,
                  [from_level](const auto& entry) { return entry.first >= from_level; });
    for (auto& action : undone) {
        try {
            action();
        } catch (const std::exception& error) {
            spdlog::error("an action after a rollback failed: {}", error.what());
        } catch (...) {
            spdlog::error("an action after a rollback failed");
        }
    }
}

void Database::run_commit_actions() noexcept {
    auto actions = std::move(commit_actions_);
    commit_actions_.clear();
    for (auto& entry : actions) {
        try {
            entry.second();
        } catch (const std::exception& error) {
            spdlog::error("an action after a commit failed: {}", error.what());
        } catch (...) {
            spdlog::error("an action after a commit failed");
        }
    }
}

void Database::release_writer() {
    commit_actions_.clear();
    rollback_actions_.clear();
    open_levels_.clear();
    owner_.store(std::thread::id());
    writer_mutex_.unlock();
}

// --- Transaction ---

Transaction::Transaction(Database& database, int level, std::uint64_t serial)
    : database_(&database), level_(level), serial_(serial) {}

Transaction::Transaction(Transaction&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)), level_(other.level_),
      serial_(other.serial_) {}

Transaction::~Transaction() {
    if (!is_open()) {
        return;
    }
    try {
        rollback();
    } catch (const std::exception& error) {
        try {
            spdlog::error("rollback of a transaction failed: {}", error.what());
        } catch (...) {
            // A destructor that throws during unwinding would end the process.
        }
    } catch (...) {
    }
}

void Transaction::commit() {
    if (database_ == nullptr) {
        throw std::logic_error("commit of a moved-from transaction");
    }
    database_->end(level_, serial_, Database::Ending::COMMIT);
}

void Transaction::rollback() {
    if (database_ == nullptr) {
        throw std::logic_error("rollback of a moved-from transaction");
    }
    database_->end(level_, serial_, Database::Ending::ROLLBACK);
}

bool Transaction::is_open() const {
    return database_ != nullptr && database_->is_open(level_, serial_);
}

// --- ReadTransaction ---

ReadTransaction::ReadTransaction(Database* database, std::optional<Transaction> transaction)
    : database_(database), transaction_(std::move(transaction)) {}

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)),
      transaction_(std::move(other.transaction_)) {
    other.transaction_.reset();
}

ReadTransaction::~ReadTransaction() {
    try {
        end();
    } catch (const std::exception& error) {
        try {
            spdlog::error("the end of a read transaction failed: {}", error.what());
        } catch (...) {
            // A destructor that throws during unwinding would end the process.
        }
    } catch (...) {
    }
}

void ReadTransaction::end() {
    Database* database = std::exchange(database_, nullptr);
    if (database == nullptr) {
        return;
    }
    if (transaction_) {
        // Nothing of its own to keep or undo: what a write inside it saved is kept, as it would
        // be on a database with a writer apart from the readers.
        auto transaction = std::move(*transaction_);
        transaction_.reset();
        if (transaction.is_open()) {
            transaction.commit();
        }
        return;
    }
    database->end_read();
}

// --- The process's database ---

namespace {

// Never destroyed: threads that still run while the process exits may use it to the end.
std::unique_ptr<Database>& bound_database_holder() {
    static auto* holder = new std::unique_ptr<Database>();
    return *holder;
}
std::mutex bind_mutex;
std::atomic<Database*> bound_database{nullptr};

} // namespace

Database& database() {
    Database* bound = bound_database.load(std::memory_order_acquire);
    if (bound == nullptr) {
        throw std::logic_error(
            "no database is bound: start-up binds one with mount_and_migrate_db");
    }
    return *bound;
}

void bind_database(std::unique_ptr<Database> database) {
    const std::lock_guard lock(bind_mutex);
    bound_database.store(database.get(), std::memory_order_release);
    std::swap(bound_database_holder(), database);
}

void unbind_database() {
    const std::lock_guard lock(bind_mutex);
    bound_database.store(nullptr, std::memory_order_release);
    bound_database_holder().reset();
}

std::string db_file(const std::optional<std::string>& path) {
    if (!path || path->empty()) {
        return installation().default_db_file;
    }
    if (*path == "~" || path->starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home != '\0') {
            return std::string(home) + path->substr(1);
        }
    }
    return *path;
}

std::vector<std::string> run_migrations(const std::string& path,
                                        const std::string& migrations_folder) {
    Connection connection(path);
    return apply_migrations(connection, migrations_folder);
}

std::vector<std::string> mount_and_migrate_db(const std::string& path,
                                              const std::string& migrations_folder) {
    std::error_code error;
    const bool existed = !is_in_memory_path(path) && fs::exists(path, error);
    std::unique_ptr<Database> mounted = Database::mount(path);
    Database& mounted_database = *mounted;
    bind_database(std::move(mounted));
    if (!existed) {
        spdlog::warn("DB file {} does not exist, performing auto initialization", path);
    }
    spdlog::info("will run db migrations");
    if (mounted_database.in_memory()) {
        // A second connection would open a second, empty in-memory database.
        return apply_migrations(mounted_database.connection(), migrations_folder);
    }
    return run_migrations(path, migrations_folder);
}

} // namespace qeldispatch::db
