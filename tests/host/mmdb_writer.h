/*
 * Builds a complete database file in memory: a binary search tree over address bits, the data its
 * leaves point to, and closing metadata. insert() encodes a record into the data section and walks
 * the tree bit by bit, adding nodes as needed; bytes() then turns the nodes into numbers and joins
 * the parts. Pointers are worked out only in bytes(), because they depend on the final node count,
 * so inserting more and calling it again works.
 */
#pragma once
// A tiny writer of MaxMind DB files for tests: 24-bit records, networks that do not overlap,
// records given as JSON (objects, arrays, texts, booleans, unsigned and floating numbers).
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "json.h"

class MmdbWriter {
 public:
  MmdbWriter(int ipVersion, std::string databaseType) : ipVersion_(ipVersion), type_(std::move(databaseType)) {
    // Node 0 is the root and must exist before the first insert.
    nodes_.push_back({});
  }

  // Adds `network`/`prefix` (an IPv4 network in an IPv6 tree lands below ::/96).
  void insert(const std::string& network, int prefix, const tolvex::Json& record) {
    std::vector<int> bits;
    unsigned char addr[16] = {};
    if (inet_pton(AF_INET6, network.c_str(), addr) == 1) {
      // Highest bit first, the order in which a reader descends: a first byte of 10 gives
      // 0,0,0,0,1,0,1,0.
      for (int i = 0; i < 128; ++i) bits.push_back((addr[i / 8] >> (7 - i % 8)) & 1);
    } else if (inet_pton(AF_INET, network.c_str(), addr) == 1) {
      if (ipVersion_ == 6) bits.assign(96, 0);
      for (int i = 0; i < 32; ++i) bits.push_back((addr[i / 8] >> (7 - i % 8)) & 1);
      if (ipVersion_ == 6) prefix += 96;
    } else {
      throw std::invalid_argument("not an address: " + network);
    }
    // Taken before encoding, so it marks where this record begins in the data section.
    const uint32_t dataOffset = static_cast<uint32_t>(data_.size());
    encode(record, data_);
    size_t node = 0;
    for (int depth = 0; depth < prefix; ++depth) {
      Record& r = nodes_[node][bits[depth]];
      if (depth == prefix - 1) {
        r = {Record::Data, dataOffset};
        break;
      }
      if (r.kind != Record::Node) {
        r = {Record::Node, static_cast<uint32_t>(nodes_.size())};
        nodes_.push_back({});
      }
      // Looked up afresh because push_back may have moved the nodes and left r dangling.
      node = nodes_[node][bits[depth]].value;
    }
  }

  std::string bytes() const {
    const uint32_t count = static_cast<uint32_t>(nodes_.size());
    std::string out;
    for (const auto& node : nodes_)
      for (const Record& r : node) {
        // A value below the node count is another node, the count itself means no data, and larger
        // values point to data past the 16-byte separator. With 3 nodes, data offset 5 becomes 3 +
        // 16 + 5 = 24.
        uint32_t v = r.kind == Record::Node ? r.value : r.kind == Record::Data ? count + 16 + r.value : count;
        out += static_cast<char>(v >> 16);
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
      }
    out += std::string(16, '\0');  // the data section separator
    out += data_;
    out += "\xAB\xCD\xEFMaxMind.com";
    // The reader checks the metadata's number types, so they are written one by one.
    control(7, 9, out);
    auto key = [&](const char* name) { encode(tolvex::Json(name), out); };
    key("node_count"), unsignedValue(6, count, out);
    key("record_size"), unsignedValue(5, 24, out);
    key("ip_version"), unsignedValue(5, static_cast<uint64_t>(ipVersion_), out);
    key("database_type"), encode(tolvex::Json(type_), out);
    key("languages"), encode(tolvex::Json::array({"en"}), out);
    key("binary_format_major_version"), unsignedValue(5, 2, out);
    key("binary_format_minor_version"), unsignedValue(5, 0, out);
    key("build_epoch"), unsignedValue(9, 1767225600, out);
    key("description"), encode(tolvex::Json{{"en", "test database"}}, out);
    return out;
  }

 private:
  struct Record {
    enum Kind { Empty, Node, Data } kind = Empty;
    uint32_t value = 0;
  };

  static void control(int type, size_t size, std::string& out) {
    // The type fills the top three bits. Types above 7 don't fit, so they put 0 there and type - 7
    // in the next byte: an array, 11, gives 0 and then 4.
    const int first = type <= 7 ? type : 0;
    auto head = [&](int sizeBits) { out += static_cast<char>((first << 5) | sizeBits); };
    if (size < 29) {
      head(static_cast<int>(size));
    } else if (size < 29 + 256) {
      head(29);
    } else {
      head(30);
    }
    if (type > 7) out += static_cast<char>(type - 7);
    if (size >= 29 && size < 29 + 256) {
      out += static_cast<char>(size - 29);
    } else if (size >= 29 + 256) {
      // Sizes from 285 to 65,820 fit in these two bytes; 300 is stored as 15.
      size_t rest = size - 285;
      out += static_cast<char>(rest >> 8);
      out += static_cast<char>(rest);
    }
  }

  static void unsignedValue(int type, uint64_t v, std::string& out) {
    std::string digits;
    // Big-endian without leading zero bytes, so 256 takes two bytes and 0 takes none, just a size
    // of 0.
    while (v) {
      digits.insert(digits.begin(), static_cast<char>(v & 0xff));
      v >>= 8;
    }
    control(type, digits.size(), out);
    out += digits;
  }

  static void encode(const tolvex::Json& v, std::string& out) {
    if (v.is_object()) {
      control(7, v.size(), out);
      for (auto& [key, value] : v.items()) {
        encode(tolvex::Json(key), out);
        encode(value, out);
      }
    } else if (v.is_array()) {
      control(11, v.size(), out);
      for (const auto& item : v) encode(item, out);
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      control(2, s.size(), out);
      out += s;
    } else if (v.is_boolean()) {
      // A boolean has no payload: its value sits in the size field.
      control(14, v.get<bool>() ? 1 : 0, out);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      control(3, 8, out);
      // Doubles are stored highest byte first, whatever the machine's own byte order.
      for (int i = 7; i >= 0; --i) out += static_cast<char>(bits >> (8 * i));
    } else if (v.is_number_unsigned() || v.is_number_integer()) {
      uint64_t n = v.get<uint64_t>();
      unsignedValue(n <= 0xffffffffu ? 6 : 9, n, out);  // uint32, or uint64 beyond it
    } else {
      throw std::invalid_argument("cannot store " + v.dump());
    }
  }

  int ipVersion_;
  std::string type_;
  std::vector<std::array<Record, 2>> nodes_;
  std::string data_;
};
