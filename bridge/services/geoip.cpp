/*
 * Answers IP lookups from MaxMind database files that several users can hold open at once. The
 * table keeps one entry per path with the ids using it; open adds an id, and close drops one and
 * releases the reader with the last. query finds the address, decode turns the stored record into
 * plain JSON, and layout reshapes it into the fixed fields of the requested kind. A shared mutex
 * guards the entries: lookups share it, while open and close take it alone for their changes.
 */
#include "services/geoip.h"

#include <maxminddb.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "shell/paths.h"
#include "shell/trace.h"

namespace tolvex {

// Owns one libmaxminddb handle, so destroying the object is what closes the file. The table and
// the local variables below pass it around by unique_ptr, and the handle itself never moves in
// memory.
struct GeoIpTable::Database {
  MMDB_s mmdb{};
  bool opened = false;  // a failed MMDB_open has already released what it took
  ~Database() {
    if (opened) MMDB_close(&mmdb);
  }
};

namespace {

using Ordered = nlohmann::ordered_json;

// ---- the stored record as plain JSON ---------------------------------------------------------

Json decode(MMDB_entry_data_list_s*& node) {
  // The library returns a record as a flat list in reading order, each container followed by its
  // contents. {"a": 1, "b": [2, 3]} arrives as map(2), "a", 1, "b", array(2), 2, 3. Each call
  // consumes one value with everything inside it and leaves node, passed by reference, on the item
  // after it.
  if (!node) return nullptr;
  const MMDB_entry_data_s& d = node->entry_data;
  // Advancing before the switch means a plain value needs no further step. d stays valid because
  // the list is freed only after the whole decode.
  node = node->next;
  switch (d.type) {
    case MMDB_DATA_TYPE_MAP: {
      Json object = Json::object();
      // For a map data_size counts pairs, not list items. The test of node ends the loop if the
      // list runs out early.
      for (uint32_t i = 0; i < d.data_size && node; ++i) {
        const MMDB_entry_data_s& key = node->entry_data;
        std::string name = key.type == MMDB_DATA_TYPE_UTF8_STRING ? std::string(key.utf8_string, key.data_size) : "";
        // Steps over the key so that the recursive call starts on its value and returns on the
        // next key.
        node = node->next;
        object[name] = decode(node);
      }
      return object;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      Json array = Json::array();
      for (uint32_t i = 0; i < d.data_size && node; ++i) array.push_back(decode(node));
      return array;
    }
    case MMDB_DATA_TYPE_UTF8_STRING: return std::string(d.utf8_string, d.data_size);
    case MMDB_DATA_TYPE_DOUBLE: return d.double_value;
    case MMDB_DATA_TYPE_FLOAT: return static_cast<double>(d.float_value);
    case MMDB_DATA_TYPE_UINT16: return d.uint16;
    case MMDB_DATA_TYPE_UINT32: return d.uint32;
    case MMDB_DATA_TYPE_INT32: return d.int32;
    case MMDB_DATA_TYPE_UINT64: return d.uint64;
    case MMDB_DATA_TYPE_BOOLEAN: return d.boolean;
    default: return nullptr;  // bytes and 128-bit numbers: no record field uses them
  }
}

// ---- the record layouts: missing values become "", 0, false or null ------------------------

const Json& field(const Json& j, const char* key) {
  // Static because callers receive a reference to it. As null is not an object, looking up a field
  // in it gives it again, so a missing parent needs no check of its own.
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// A value of the wrong type is treated like a missing one, so the interface can rely on this
// always being text. The helpers below do the same for their types.
Ordered text(const Json& j, const char* key) {
  const Json& v = field(j, key);
  return v.is_string() ? v : Json("");
}

Ordered integer(const Json& j, const char* key) {
  const Json& v = field(j, key);
  // Unsigned values count as integers here too, so the database's uint16, uint32 and uint64 fields
  // pass. A floating-point value becomes 0.
  return v.is_number_integer() ? v : Json(0);
}

Ordered number(const Json& j, const char* key) {
  const Json& v = field(j, key);
  // Accepts whole and fractional numbers alike, which coordinates need.
  return v.is_number() ? v : Json(0);
}

Ordered flag(const Json& j, const char* key) {
  const Json& v = field(j, key);
  return v.is_boolean() ? v : Json(false);
}

Ordered names(const Json& j) {
  const Json& v = field(j, "names");
  // Null says that the record has no names at all; an existing map without usable names gives an
  // empty object instead.
  if (!v.is_object()) return nullptr;
  Ordered out = Ordered::object();
  for (auto& [lang, name] : v.items())
    if (name.is_string()) out[lang] = name;
  return out;
}

Ordered continent(const Json& r) {
  const Json& c = field(r, "continent");
  return {{"Names", names(c)}, {"Code", text(c, "code")}, {"GeoNameID", integer(c, "geoname_id")}};
}

// `key` selects which country of the record is read, so the registered country shares this code.
// The JSON type keeps insertion order, so Confidence has to be added between GeoNameID and
// IsInEuropeanUnion to appear there.
Ordered country(const Json& r, const char* key, bool confidence) {
  const Json& c = field(r, key);
  Ordered out = {{"Names", names(c)}, {"IsoCode", text(c, "iso_code")}, {"GeoNameID", integer(c, "geoname_id")}};
  if (confidence) out["Confidence"] = integer(c, "confidence");
  out["IsInEuropeanUnion"] = flag(c, "is_in_european_union");
  return out;
}

// Unlike the other countries this one carries a Type and has no Confidence in any layout.
Ordered representedCountry(const Json& r) {
  const Json& c = field(r, "represented_country");
  return {{"Names", names(c)},
          {"IsoCode", text(c, "iso_code")},
          {"Type", text(c, "type")},
          {"GeoNameID", integer(c, "geoname_id")},
          {"IsInEuropeanUnion", flag(c, "is_in_european_union")}};
}

Ordered city(const Json& r, bool confidence) {
  const Json& c = field(r, "city");
  Ordered out = {{"Names", names(c)}, {"GeoNameID", integer(c, "geoname_id")}};
  if (confidence) out["Confidence"] = integer(c, "confidence");
  return out;
}

Ordered postal(const Json& r, bool confidence) {
  const Json& p = field(r, "postal");
  Ordered out = {{"Code", text(p, "code")}};
  if (confidence) out["Confidence"] = integer(p, "confidence");
  return out;
}

Ordered subdivisions(const Json& r, bool confidence) {
  const Json& list = field(r, "subdivisions");
  // A missing list becomes null while a stored empty list stays []. The order of the stored items
  // is kept.
  if (!list.is_array()) return nullptr;
  Ordered out = Ordered::array();
  for (const Json& s : list) {
    Ordered item = {{"Names", names(s)}, {"IsoCode", text(s, "iso_code")}, {"GeoNameID", integer(s, "geoname_id")}};
    if (confidence) item["Confidence"] = integer(s, "confidence");
    out.push_back(std::move(item));
  }
  return out;
}

Ordered location(const Json& r) {
  const Json& l = field(r, "location");
  return {{"TimeZone", text(l, "time_zone")},
          {"Latitude", number(l, "latitude")},
          {"Longitude", number(l, "longitude")},
          {"MetroCode", integer(l, "metro_code")},
          {"AccuracyRadius", integer(l, "accuracy_radius")}};
}

Ordered traits(const Json& r) {
  const Json& t = field(r, "traits");
  return {{"IsAnonymousProxy", flag(t, "is_anonymous_proxy")},
          {"IsAnycast", flag(t, "is_anycast")},
          {"IsSatelliteProvider", flag(t, "is_satellite_provider")}};
}

// Reads the same "traits" part as traits(), but with the larger set of fields for Enterprise
// lookups.
Ordered enterpriseTraits(const Json& r) {
  const Json& t = field(r, "traits");
  return {{"AutonomousSystemOrganization", text(t, "autonomous_system_organization")},
          {"ConnectionType", text(t, "connection_type")},
          {"Domain", text(t, "domain")},
          {"ISP", text(t, "isp")},
          {"MobileCountryCode", text(t, "mobile_country_code")},
          {"MobileNetworkCode", text(t, "mobile_network_code")},
          {"Organization", text(t, "organization")},
          {"UserType", text(t, "user_type")},
          {"AutonomousSystemNumber", integer(t, "autonomous_system_number")},
          {"StaticIPScore", number(t, "static_ip_score")},
          {"IsAnonymousProxy", flag(t, "is_anonymous_proxy")},
          {"IsAnycast", flag(t, "is_anycast")},
          {"IsLegitimateProxy", flag(t, "is_legitimate_proxy")},
          {"IsSatelliteProvider", flag(t, "is_satellite_provider")}};
}

// Small kinds read their fields from the top of the record, the larger ones from its nested parts.
// An empty record gives the full set of keys with default values. A new kind needs a branch here
// and an entry in both knownKind and typeHolds, because the final return takes whatever no branch
// matched.
Ordered layout(const std::string& kind, const Json& r) {
  if (kind == "ASN")
    return {{"AutonomousSystemOrganization", text(r, "autonomous_system_organization")},
            {"AutonomousSystemNumber", integer(r, "autonomous_system_number")}};
  if (kind == "ConnectionType") return {{"ConnectionType", text(r, "connection_type")}};
  if (kind == "Domain") return {{"Domain", text(r, "domain")}};
  if (kind == "AnonymousIP")
    return {{"IsAnonymous", flag(r, "is_anonymous")},         {"IsAnonymousVPN", flag(r, "is_anonymous_vpn")},
            {"IsHostingProvider", flag(r, "is_hosting_provider")}, {"IsPublicProxy", flag(r, "is_public_proxy")},
            {"IsResidentialProxy", flag(r, "is_residential_proxy")}, {"IsTorExitNode", flag(r, "is_tor_exit_node")}};
  if (kind == "Country")
    return {{"Continent", continent(r)},
            {"Country", country(r, "country", false)},
            {"RegisteredCountry", country(r, "registered_country", false)},
            {"RepresentedCountry", representedCountry(r)},
            {"Traits", traits(r)}};
  if (kind == "City")
    return {{"City", city(r, false)},
            {"Postal", postal(r, false)},
            {"Continent", continent(r)},
            {"Subdivisions", subdivisions(r, false)},
            {"RepresentedCountry", representedCountry(r)},
            {"Country", country(r, "country", false)},
            {"RegisteredCountry", country(r, "registered_country", false)},
            {"Location", location(r)},
            {"Traits", traits(r)}};
  // Enterprise
  return {{"Continent", continent(r)},
          {"City", city(r, true)},
          {"Postal", postal(r, true)},
          {"Subdivisions", subdivisions(r, true)},
          {"RepresentedCountry", representedCountry(r)},
          {"Country", country(r, "country", true)},
          {"RegisteredCountry", country(r, "registered_country", true)},
          {"Traits", enterpriseTraits(r)},
          {"Location", location(r)}};
}

// Runs before layout, so of these seven names just Enterprise reaches layout's final return.
bool knownKind(const std::string& kind) {
  static const char* const kinds[] = {"ASN", "City", "Country", "Domain", "Enterprise", "AnonymousIP", "ConnectionType"};
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

// libmaxminddb reads any record from any database, so the kinds a database type holds are our
// own check: City databases also answer Country lookups, Enterprise ones both, ISP ones ASN.
bool typeHolds(std::string_view type, const std::string& kind) {
  // Matches a part of the type name, so "GeoLite2-City" and "GeoIP2-City" are treated alike. The
  // first matching line decides.
  auto has = [&](std::string_view part) { return type.find(part) != std::string_view::npos; };
  if (has("Enterprise")) return kind == "Enterprise" || kind == "City" || kind == "Country";
  if (has("City")) return kind == "City" || kind == "Country";
  if (has("Country")) return kind == "Country";
  if (has("ISP") || has("ASN")) return kind == "ASN";
  if (has("Anonymous-IP")) return kind == "AnonymousIP";
  if (has("Connection-Type")) return kind == "ConnectionType";
  if (has("Domain")) return kind == "Domain";
  return false;
}

std::string openError(const std::string& file, int status, int savedErrno) {
  std::string text = file + ": " + MMDB_strerror(status);
  // errno describes the cause only for failures to open or read the file. For other statuses, such
  // as a malformed database, it would be unrelated.
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && savedErrno != 0)
    text += std::string(": ") + std::strerror(savedErrno);
  return text;
}

}  // namespace

// Defined here because destroying the unique_ptr to Database needs the complete type, which this
// source file provides.
GeoIpTable::GeoIpTable() = default;
GeoIpTable::~GeoIpTable() = default;

FlagResult GeoIpTable::open(const std::string& path, const std::string& id) {
  {
    std::unique_lock lock(mutex_);
    // A path already open only gains another id. The key is the path as given, not the resolved
    // one, so two spellings of one file are two entries.
    if (auto it = entries_.find(path); it != entries_.end()) {
      it->second.ids.insert(id);
      return FlagResult::ok();
    }
  }
  // Reading the file happens outside the lock, so lookups in other databases go on meanwhile.
  const std::string file = GetPath(path);
  auto db = std::make_unique<Database>();
  // Cleared so that openError does not attach the text of an older, unrelated error.
  errno = 0;
  if (int status = MMDB_open(file.c_str(), MMDB_MODE_MMAP, &db->mmdb); status != MMDB_SUCCESS) {
    // Read at once, since building the message may change errno.
    int savedErrno = errno;
    return FlagResult::fail(openError(file, status, savedErrno));
  }
  db->opened = true;
  std::unique_ptr<Database> spare;  // another caller opened the same path meanwhile: keep theirs
  {
    std::unique_lock lock(mutex_);
    // Looks again, because the lock was released while the file was read. A new entry receives its
    // reader under this same lock, so no lookup can see an entry without one. A surplus reader in
    // spare is closed after the lock is released, as spare is declared outside the block.
    auto [it, added] = entries_.try_emplace(path);
    if (added)
      it->second.db = std::move(db);
    else
      spare = std::move(db);
    it->second.ids.insert(id);
  }
  return FlagResult::ok();
}

FlagResult GeoIpTable::close(const std::string& path, const std::string& id) {
  // Declared before the locked block so that it is destroyed after the lock is gone.
  std::unique_ptr<Database> closing;
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return FlagResult::fail("Database file is not open: " + path);
    // An unknown id fails without touching the entry, so one user cannot release a database that
    // others hold.
    if (!it->second.ids.erase(id)) return FlagResult::fail("The current database is not referenced by: " + id);
    if (!it->second.ids.empty()) return FlagResult::ok();
    // Taking the lock alone has waited for running lookups to finish, and erasing the entry hides
    // it from later ones. Nobody can still be using the reader when it closes.
    closing = std::move(it->second.db);
    entries_.erase(it);
  }
  return FlagResult::ok();  // the reader closes here, outside the lock
}

FlagResult GeoIpTable::query(const std::string& path, const std::string& ip, const std::string& kind) {
  Json record = Json::object();
  {
    // Held through lookup and decoding because the entry's data points into the mapped file, which
    // close could otherwise release. decode copies the text, so the layout can be built after the
    // lock is dropped.
    std::shared_lock lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return FlagResult::fail("Database file is not open: " + path);
    // Comes after the path check: an unknown kind answers the text "null" as a success, but on a
    // database that is not open it is still a failure.
    if (!knownKind(kind)) return FlagResult::ok("null");
    MMDB_s& mmdb = it->second.db->mmdb;
    const char* type = mmdb.metadata.database_type ? mmdb.metadata.database_type : "";
    if (!typeHolds(type, kind))
      return FlagResult::fail("database type " + std::string(type) + " holds no " + kind + " records");

    int gaiError = 0, mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&mmdb, ip.c_str(), &gaiError, &mmdbError);
    // Tested first, since the database status means something only once the address text has been
    // parsed.
    if (gaiError != 0) return FlagResult::fail("not an IP address: \"" + ip + "\"");
    if (mmdbError != MMDB_SUCCESS) return FlagResult::fail(MMDB_strerror(mmdbError));
    if (result.found_entry) {
      MMDB_entry_data_list_s* list = nullptr;
      if (int status = MMDB_get_entry_data_list(&result.entry, &list); status != MMDB_SUCCESS) {
        // The list is released on this path as well, because the library may have built part of it
        // before failing.
        MMDB_free_entry_data_list(list);
        return FlagResult::fail(MMDB_strerror(status));
      }
      // A separate cursor, since decode moves it forward while list must keep the head for
      // freeing.
      MMDB_entry_data_list_s* node = list;
      record = decode(node);
      MMDB_free_entry_data_list(list);
    }
  }
  // An address the database does not hold gives the record with every field empty.
  return FlagResult::ok(layout(kind, record).dump(-1, ' ', false, Json::error_handler_t::replace));
}

GeoIpTable& processGeoIpTable() {
  // Created on first use, which the language makes safe across threads, and then shared by every
  // caller in the process.
  static GeoIpTable table;
  return table;
}

// The handlers capture the table by reference, so it must outlive the app they are added to; the
// table from processGeoIpTable lasts until the process exits.
void registerGeoIpOperations(Host& host, GeoIpTable& table) {
  App& app = host.app();
  app.add("OpenMMDB", [&table](const Json& args) {
    // The interface sends the path first and the id second, while the trace line shows them the
    // other way round.
    const std::string path = argString(args, 0), id = argString(args, 1);
    traceLine("OpenMMDB: " + id + " -> " + path);
    return table.open(path, id).toJson();
  });
  app.add("CloseMMDB", [&table](const Json& args) {
    const std::string path = argString(args, 0), id = argString(args, 1);
    traceLine("CloseMMDB: " + id + " -> " + path);
    return table.close(path, id).toJson();
  });
  app.add("QueryMMDB", [&table](const Json& args) {
    const std::string path = argString(args, 0), ip = argString(args, 1), kind = argString(args, 2);
    traceLine("QueryMMDB: " + path + " -> " + ip);
    return table.query(path, ip, kind).toJson();
  });
}

}  // namespace tolvex
