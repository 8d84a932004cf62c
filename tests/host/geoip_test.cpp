/*
 * Checks GeoIP lookups against small databases that are generated into a temporary folder and then
 * opened by path. Layout tests compare the whole JSON text of an answer, so key order and the form
 * of empty fields count as well. A database has to be opened under some id before it can be
 * queried, and it stays open until the last id has closed it. The reference test goes through the
 * operations registered with the host, while the others call the table directly, including one
 * with readers running during opens and closes.
 */
#include "services/geoip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mmdb_writer.h"
#include "test_util.h"

using namespace tolvex;

namespace {

// Invokes a registered operation the way the host does. The operation must be registered
// beforehand, because the result of find is dereferenced directly. An operation that fails still
// counts as a successful invocation: its failure is in the "flag" and "data" of the returned
// value, while out.ok covers the call itself.
Json call(Host& host, const char* op, Json args) {
  CallOutcome out = App::invoke(*host.app().find(op), args);
  EXPECT_TRUE(out.ok) << op << ": " << out.error;
  return out.value;
}

// The JSON shape in which the operations hand their result to callers.
Json flag(bool ok, const std::string& data) { return Json{{"flag", ok}, {"data", data}}; }

// Test databases, written the way the published GeoIP2 files store their records.
struct Databases {
  TempDir dir;
  std::string country, city, asn, enterprise, anonymous, connection, domain;

  // The second writer argument is the database type, which decides what kinds of lookup a file
  // answers and appears in the error messages. The records leave out various fields, so the
  // lookups also show what is filled in for missing ones: the City record, for example, has no
  // registered_country, and its represented_country has no names.
  Databases() {
    MmdbWriter c(4, "GeoLite2-Country");
    c.insert("81.2.69.0", 24,
             {{"continent", {{"code", "EU"}, {"geoname_id", 6255148}, {"names", {{"en", "Europe"}, {"ru", "Европа"}}}}},
              {"country",
               {{"geoname_id", 2635167}, {"is_in_european_union", false}, {"iso_code", "GB"}, {"names", {{"en", "United Kingdom"}}}}},
              {"registered_country",
               {{"geoname_id", 3017382}, {"is_in_european_union", true}, {"iso_code", "FR"}, {"names", {{"en", "France"}}}}},
              {"traits", {{"is_anycast", true}}}});
    country = save("country.mmdb", c);

    MmdbWriter ci(6, "GeoIP2-City");  // an IPv6 tree holding an IPv4 network
    ci.insert("89.160.20.0", 24,
              {{"city", {{"geoname_id", 2694762}, {"names", {{"en", "Linköping"}}}}},
               {"continent", {{"code", "EU"}, {"geoname_id", 6255148}, {"names", {{"en", "Europe"}}}}},
               {"country", {{"geoname_id", 2661886}, {"is_in_european_union", true}, {"iso_code", "SE"}, {"names", {{"en", "Sweden"}}}}},
               {"location", {{"accuracy_radius", 76}, {"latitude", 58.4167}, {"longitude", 15.6167}, {"time_zone", "Europe/Stockholm"}}},
               {"postal", {{"code", "58220"}}},
               {"represented_country", {{"geoname_id", 6252001}, {"iso_code", "US"}, {"type", "military"}}},
               {"subdivisions", {{{"geoname_id", 2685867}, {"iso_code", "E"}, {"names", {{"en", "Östergötland County"}}}}}}});
    // Holds nothing but a country code, so the rest of its answer consists of empty values.
    ci.insert("2001:218::", 32, {{"country", {{"iso_code", "JP"}}}});
    city = save("city.mmdb", ci);

    MmdbWriter a(4, "GeoLite2-ASN");
    a.insert("1.128.0.0", 11, {{"autonomous_system_number", 1221}, {"autonomous_system_organization", "Telstra Pty Ltd"}});
    asn = save("asn.mmdb", a);

    MmdbWriter e(4, "GeoIP2-Enterprise");
    // Confidence values appear in Enterprise answers but not in City answers. Continent, location
    // and registered_country are missing here and come back as empty objects with all their
    // fields.
    e.insert("74.209.24.0", 24,
             {{"city", {{"confidence", 11}, {"geoname_id", 5112335}, {"names", {{"en", "Chatham"}}}}},
              {"country", {{"confidence", 99}, {"geoname_id", 6252001}, {"iso_code", "US"}}},
              {"postal", {{"code", "12037"}, {"confidence", 11}}},
              {"subdivisions", {{{"confidence", 93}, {"geoname_id", 5128638}, {"iso_code", "NY"}}}},
              {"traits",
               {{"autonomous_system_number", 14671}, {"autonomous_system_organization", "FairPoint"},
                {"connection_type", "Cable/DSL"}, {"isp", "Fairpoint"}, {"static_ip_score", 0.34},
                {"is_legitimate_proxy", true}, {"user_type", "residential"}}}});
    enterprise = save("enterprise.mmdb", e);

    MmdbWriter an(4, "GeoIP2-Anonymous-IP");
    // Sets three of the six flags in the answer; the other three must come back as false.
    an.insert("1.2.0.0", 16, {{"is_anonymous", true}, {"is_anonymous_vpn", true}, {"is_tor_exit_node", true}});
    anonymous = save("anonymous.mmdb", an);

    MmdbWriter ct(4, "GeoIP2-Connection-Type");
    ct.insert("1.0.1.0", 24, {{"connection_type", "Cellular"}});
    connection = save("connection.mmdb", ct);

    MmdbWriter d(4, "GeoIP2-Domain");
    d.insert("1.2.0.0", 16, {{"domain", "maxmind.com"}});
    domain = save("domain.mmdb", d);
  }

  // Takes the finished bytes, so all networks have to be inserted before. The returned path is
  // also the key under which the table knows the database.
  std::string save(const char* name, const MmdbWriter& w) {
    std::string path = (dir.path / name).string();
    writeText(path, w.bytes());
    return path;
  }
};

}  // namespace

TEST(GeoIp, RecordLayoutsAndLookupFailures) {
  Databases dbs;
  GeoIpTable table;
  // Stops at the first file that does not open, since its lookups would then fail for a reason
  // that has nothing to do with the layouts.
  for (const std::string* path :
       {&dbs.country, &dbs.city, &dbs.asn, &dbs.enterprise, &dbs.anonymous, &dbs.connection, &dbs.domain})
    ASSERT_EQ(table.open(*path, "plugin"), FlagResult::ok()) << *path;

  // A missing field does not drop its key: names become null rather than an empty object, strings
  // "", numbers 0 and booleans false. An address without a record gives the same text, with the
  // flag still true.
  const std::string emptyCountry =
      R"({"Continent":{"Names":null,"Code":"","GeoNameID":0},)"
      R"("Country":{"Names":null,"IsoCode":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
      R"("RegisteredCountry":{"Names":null,"IsoCode":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
      R"("RepresentedCountry":{"Names":null,"IsoCode":"","Type":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
      R"("Traits":{"IsAnonymousProxy":false,"IsAnycast":false,"IsSatelliteProvider":false}})";
  struct Case {
    // Refers to a path in dbs, which outlives the cases.
    const std::string& db;
    const char* ip;
    const char* kind;
    FlagResult want;
  };
  // The pairs of cases fix which check comes first. "not-an-ip" with the unknown kind "Weather"
  // gives null and success, so the kind is looked at before the address; with "Country" the same
  // address is an error. The database type limits the kinds in one direction: a City file answers
  // Country, but a Country file does not answer City. In an IPv4 tree an IPv6 address is a
  // failure, unlike an IPv4 address that is merely not found.
  const Case cases[] = {
      {dbs.country, "81.2.69.160", "Country",
       FlagResult::ok(
           R"({"Continent":{"Names":{"en":"Europe","ru":"Европа"},"Code":"EU","GeoNameID":6255148},)"
           R"("Country":{"Names":{"en":"United Kingdom"},"IsoCode":"GB","GeoNameID":2635167,"IsInEuropeanUnion":false},)"
           R"("RegisteredCountry":{"Names":{"en":"France"},"IsoCode":"FR","GeoNameID":3017382,"IsInEuropeanUnion":true},)"
           R"("RepresentedCountry":{"Names":null,"IsoCode":"","Type":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
           R"("Traits":{"IsAnonymousProxy":false,"IsAnycast":true,"IsSatelliteProvider":false}})")},
      // an address the database does not hold: every field empty
      {dbs.country, "10.0.0.1", "Country", FlagResult::ok(emptyCountry)},
      {dbs.country, "81.2.69.160", "City", FlagResult::fail("database type GeoLite2-Country holds no City records")},
      {dbs.country, "81.2.69.160", "Weather", FlagResult::ok("null")},
      {dbs.country, "not-an-ip", "Weather", FlagResult::ok("null")},
      {dbs.country, "not-an-ip", "Country", FlagResult::fail("not an IP address: \"not-an-ip\"")},
      {dbs.country, "2001:db8::1", "Country",
       FlagResult::fail("You attempted to look up an IPv6 address in an IPv4-only database")},
      {dbs.city, "89.160.20.128", "City",
       FlagResult::ok(
           R"({"City":{"Names":{"en":"Linköping"},"GeoNameID":2694762},"Postal":{"Code":"58220"},)"
           R"("Continent":{"Names":{"en":"Europe"},"Code":"EU","GeoNameID":6255148},)"
           R"("Subdivisions":[{"Names":{"en":"Östergötland County"},"IsoCode":"E","GeoNameID":2685867}],)"
           R"("RepresentedCountry":{"Names":null,"IsoCode":"US","Type":"military","GeoNameID":6252001,"IsInEuropeanUnion":false},)"
           R"("Country":{"Names":{"en":"Sweden"},"IsoCode":"SE","GeoNameID":2661886,"IsInEuropeanUnion":true},)"
           R"("RegisteredCountry":{"Names":null,"IsoCode":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
           R"("Location":{"TimeZone":"Europe/Stockholm","Latitude":58.4167,"Longitude":15.6167,"MetroCode":0,"AccuracyRadius":76},)"
           R"("Traits":{"IsAnonymousProxy":false,"IsAnycast":false,"IsSatelliteProvider":false}})")},
      // a City database answers Country lookups too; IPv6 addresses work in an IPv6 tree
      {dbs.city, "2001:218::1", "Country",
       FlagResult::ok(
           R"({"Continent":{"Names":null,"Code":"","GeoNameID":0},)"
           R"("Country":{"Names":null,"IsoCode":"JP","GeoNameID":0,"IsInEuropeanUnion":false},)"
           R"("RegisteredCountry":{"Names":null,"IsoCode":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
           R"("RepresentedCountry":{"Names":null,"IsoCode":"","Type":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
           R"("Traits":{"IsAnonymousProxy":false,"IsAnycast":false,"IsSatelliteProvider":false}})")},
      {dbs.city, "89.160.20.128", "ASN", FlagResult::fail("database type GeoIP2-City holds no ASN records")},
      {dbs.asn, "1.128.0.1", "ASN",
       FlagResult::ok(R"({"AutonomousSystemOrganization":"Telstra Pty Ltd","AutonomousSystemNumber":1221})")},
      {dbs.asn, "9.9.9.9", "ASN", FlagResult::ok(R"({"AutonomousSystemOrganization":"","AutonomousSystemNumber":0})")},
      {dbs.enterprise, "74.209.24.1", "Enterprise",
       FlagResult::ok(
           R"({"Continent":{"Names":null,"Code":"","GeoNameID":0},)"
           R"("City":{"Names":{"en":"Chatham"},"GeoNameID":5112335,"Confidence":11},"Postal":{"Code":"12037","Confidence":11},)"
           R"("Subdivisions":[{"Names":null,"IsoCode":"NY","GeoNameID":5128638,"Confidence":93}],)"
           R"("RepresentedCountry":{"Names":null,"IsoCode":"","Type":"","GeoNameID":0,"IsInEuropeanUnion":false},)"
           R"("Country":{"Names":null,"IsoCode":"US","GeoNameID":6252001,"Confidence":99,"IsInEuropeanUnion":false},)"
           R"("RegisteredCountry":{"Names":null,"IsoCode":"","GeoNameID":0,"Confidence":0,"IsInEuropeanUnion":false},)"
           R"("Traits":{"AutonomousSystemOrganization":"FairPoint","ConnectionType":"Cable/DSL","Domain":"","ISP":"Fairpoint",)"
           R"("MobileCountryCode":"","MobileNetworkCode":"","Organization":"","UserType":"residential",)"
           R"("AutonomousSystemNumber":14671,"StaticIPScore":0.34,"IsAnonymousProxy":false,"IsAnycast":false,)"
           R"("IsLegitimateProxy":true,"IsSatelliteProvider":false},)"
           R"("Location":{"TimeZone":"","Latitude":0,"Longitude":0,"MetroCode":0,"AccuracyRadius":0}})")},
      {dbs.anonymous, "1.2.3.4", "AnonymousIP",
       FlagResult::ok(R"({"IsAnonymous":true,"IsAnonymousVPN":true,"IsHostingProvider":false,"IsPublicProxy":false,)"
                      R"("IsResidentialProxy":false,"IsTorExitNode":true})")},
      {dbs.connection, "1.0.1.9", "ConnectionType", FlagResult::ok(R"({"ConnectionType":"Cellular"})")},
      {dbs.domain, "1.2.3.4", "Domain", FlagResult::ok(R"({"Domain":"maxmind.com"})")},
      {dbs.domain, "1.2.3.4", "Country", FlagResult::fail("database type GeoIP2-Domain holds no Country records")},
  };
  // A mismatch does not end the loop, so the message names the path, address and kind of the case.
  for (const auto& c : cases) EXPECT_EQ(table.query(c.db, c.ip, c.kind), c.want) << c.db << " " << c.ip << " " << c.kind;
}

TEST(GeoIp, OpenAndCloseCountReferences) {
  Databases dbs;
  Host host;
  GeoIpTable table;
  // Binds the operations to this table, so what one call opens or closes is seen by the next ones.
  registerGeoIpOperations(host, table);
  const std::string& db = dbs.asn;
  // Yields the flag alone, which tells whether the database is still open.
  auto lookup = [&] { return call(host, "QueryMMDB", {db, "1.128.0.1", "ASN"})["flag"]; };

  testing::internal::CaptureStderr();
  // The reply carries "Success" as its data, and the trace names the id before the path, the
  // reverse of the argument order. The trace is searched rather than compared whole, so other
  // output on stderr does no harm.
  EXPECT_EQ(call(host, "OpenMMDB", {db, "a"}), flag(true, "Success"));
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find("OpenMMDB: a -> " + db + "\n"), std::string::npos) << trace;

  EXPECT_EQ(call(host, "OpenMMDB", {db, "b"}), flag(true, "Success"));
  EXPECT_EQ(call(host, "OpenMMDB", {db, "b"}), flag(true, "Success"));  // twice counts once
  // Id b still holds the database, so closing a must not end lookups.
  EXPECT_EQ(call(host, "CloseMMDB", {db, "a"}), flag(true, "Success"));
  EXPECT_EQ(lookup(), true);
  // An id that holds no reference gets an error and must not use up the one held by b, as the
  // following lookup confirms.
  EXPECT_EQ(call(host, "CloseMMDB", {db, "stranger"}),
            flag(false, "The current database is not referenced by: stranger"));
  EXPECT_EQ(lookup(), true);
  // One close is enough although b opened twice: references are kept per id, not as a count of
  // calls. This was the last id, so the database closes here.
  EXPECT_EQ(call(host, "CloseMMDB", {db, "b"}), flag(true, "Success"));
  EXPECT_EQ(call(host, "QueryMMDB", {db, "1.128.0.1", "ASN"}), flag(false, "Database file is not open: " + db));
  // A second close finds no entry for the path at all, hence a different message than the one for
  // a stranger.
  EXPECT_EQ(call(host, "CloseMMDB", {db, "b"}), flag(false, "Database file is not open: " + db));
}

TEST(GeoIp, FilesThatCannotBeOpened) {
  TempDir dir;
  const std::string missing = (dir.path / "missing.mmdb").string();
  const std::string garbage = (dir.path / "garbage.mmdb").string();
  // The reader looks for a metadata marker inside the file. 4096 equal letters contain none, so
  // the file can be read from disk but is rejected for its metadata.
  writeText(garbage, std::string(4096, 'x'));
  GeoIpTable table;
  // The system's reason is appended here because the file itself could not be opened; the garbage
  // file below fails later and gets no such suffix.
  EXPECT_EQ(table.open(missing, "a"),
            FlagResult::fail(missing + ": Error opening the specified MaxMind DB file: No such file or directory"));
  EXPECT_EQ(table.open(garbage, "a"),
            FlagResult::fail(garbage + ": The MaxMind DB file contains invalid metadata"));
  // neither is listed as open
  EXPECT_EQ(table.close(garbage, "a"), FlagResult::fail("Database file is not open: " + garbage));
}

TEST(GeoIp, LookupsGoOnWhileOthersOpenAndClose) {
  Databases dbs;
  GeoIpTable table;
  // This reference is held during the whole test, so the path stays open however often the visitor
  // comes and goes, and no lookup has an excuse to fail.
  ASSERT_TRUE(table.open(dbs.asn, "keeper").flag);
  // Written by the main thread while the readers poll it, hence atomic; the same goes for the
  // counter that the readers share.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop)
        if (!table.query(dbs.asn, "1.128.0.1", "ASN").flag) ++failures;
    });
  // The visitor's close of the ASN file drops one of two references, while its close of the
  // Country file drops the last one. Each round therefore adds an entry to the table and removes
  // it again while lookups run on another entry.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(table.open(dbs.asn, "visitor").flag);
    ASSERT_TRUE(table.open(dbs.country, "visitor").flag);
    ASSERT_TRUE(table.close(dbs.asn, "visitor").flag);
    ASSERT_TRUE(table.close(dbs.country, "visitor").flag);
  }
  // Has to come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  // Read after the joins, so the lookups of all three readers are counted.
  EXPECT_EQ(failures, 0);
}
