/*
 * Maps the configuration's jdbc record into the db library's source options and table reads, and
 * builds an exporter from those options; the read path is REST when IsRESTDriver accepts the
 * configured driver, native otherwise.
 */
#include "sync/source_options.h"

namespace lorvane::sync {

db::SourceOptions SourceOptionsFrom(const config::JDBCConfig& cfg) {
  return db::SourceOptions{.path = config::IsRESTDriver(cfg.Driver) ? db::ReadPath::kREST : db::ReadPath::kNative,
                           .url = cfg.URL,
                           .host = cfg.Host,
                           .port = cfg.Port,
                           .namespace_name = cfg.Namespace,
                           .user = cfg.User,
                           .password = cfg.Password,
                           .query_timeout_seconds = cfg.QueryTimeout,
                           .tls = cfg.TLS,
                           .ca_file = cfg.CAFile};
}

db::TableRead TableReadOf(const config::TableEntry& entry) {
  db::TableRead read(entry.source);
  read.columns = entry.columns;
  // The query is a pointer into `entry`, so the entry must outlive the returned read; without a
  // query the read keeps what its constructor set.
  if (entry.query) read.query = &*entry.query;
  return read;
}

Result<std::unique_ptr<db::Exporter>> NewExporterFromConfig(const config::JDBCConfig& cfg,
                                                            db::ValueEncoding encoding) {
  return db::NewExporter(SourceOptionsFrom(cfg), encoding);
}

}  // namespace lorvane::sync
