#pragma once
// Geo-IP lookups in MaxMind DB (GeoIP2) files, for plugins: OpenMMDB, QueryMMDB, CloseMMDB.
// A database stays open while at least one id that opened it has not closed it.
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "host.h"
#include "services/flag_result.h"

namespace tolvex {

class GeoIpTable {
 public:
  GeoIpTable();
  ~GeoIpTable();
  GeoIpTable(const GeoIpTable&) = delete;
  GeoIpTable& operator=(const GeoIpTable&) = delete;

  // `path` is the key exactly as the caller wrote it; the file is opened at GetPath(path).
  FlagResult open(const std::string& path, const std::string& id);
  FlagResult close(const std::string& path, const std::string& id);
  // `kind`: "ASN", "City", "Country", "Domain", "Enterprise", "AnonymousIP" or "ConnectionType";
  // the record as JSON text, "null" for any other kind.
  FlagResult query(const std::string& path, const std::string& ip, const std::string& kind);

 private:
  struct Database;
  struct Entry {
    std::set<std::string> ids;
    std::unique_ptr<Database> db;
  };
  // Guards the table and every use of its readers: lookups share it, opening and closing don't.
  std::shared_mutex mutex_;
  std::map<std::string, Entry> entries_;
};

GeoIpTable& processGeoIpTable();

void registerGeoIpOperations(Host& host, GeoIpTable& table = processGeoIpTable());

}  // namespace tolvex
