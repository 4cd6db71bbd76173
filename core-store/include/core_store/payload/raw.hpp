// The raw record behind an event: the events table keeps only a summary, and
// each event's `PayloadPointer` says where the agent wrote the full record.
// `read_raw_payload` follows it and returns at most 256 KiB of it as text.
//
// Sources: a byte range of an agent's log file; one message of an OpenCode
// database ("opencode_message:[session, message]"); one row of another
// application's traces database ("traces_db_event:<id>"); one value of
// Cursor's key-value database ("cursor_kv:<key>"). Outside databases are
// opened read-only and never changed. Log files are opened non-blocking and
// read only when the open descriptor is a regular file; a path that names a
// FIFO, a device or a folder reads as missing and never blocks. No state; any thread, several calls at
// once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace core_store::payload {

// Most bytes of source data that go into one payload.
inline constexpr std::size_t kPayloadCap = 262'144;
// Appended to a byte range whose recorded length exceeds the cap.
inline constexpr std::string_view kFileTruncationNote = "\n... [原文件单条记录超过 256KB，已截断展示]";
// Appended to a database record cut to the cap.
inline constexpr std::string_view kRecordTruncationNote = "\n... [原始事件超过 256KB，已截断展示]";

// The raw record `pointer` names, as UTF-8 text (invalid bytes of a log file
// become U+FFFD). Errors: `PayloadMissing` (file not a regular file, message
// or value not there, reference not readable), `Io` (open or read failed),
// `Sqlite` (database cannot be opened or queried, traces row missing).
StoreResult<std::string> read_raw_payload(const core_model::types::PayloadPointer& pointer);

// `read_raw_payload` for a caller that reads many events of the same log
// files: each file is opened (and checked) once for the life of the reader
// and read by offset; a file that failed to open fails again without a new
// try. Other sources are read as `read_raw_payload` reads them. At most
// `kMaxOpenFiles` descriptors are held. One thread at a time.
class PayloadFiles {
 public:
  static constexpr std::size_t kMaxOpenFiles = 128;

  PayloadFiles() = default;
  PayloadFiles(const PayloadFiles&) = delete;
  PayloadFiles& operator=(const PayloadFiles&) = delete;
  ~PayloadFiles();

  StoreResult<std::string> read(const core_model::types::PayloadPointer& pointer);
  // Number of log files opened so far (failed opens included).
  std::size_t opens() const { return opens_; }

 private:
  void close_all();

  // An open descriptor, or why the file could not be opened.
  std::unordered_map<std::string, std::variant<int, StoreError>> files_;
  std::size_t held_ = 0;
  std::size_t opens_ = 0;
};

// `text` cut to the cap on a character boundary with the record note appended;
// unchanged when it fits.
std::string cap_database_record(std::string text);

// `bytes` decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace core_store::payload
