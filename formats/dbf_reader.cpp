/*
 * Reads a dBase table forward, one fixed-length record at a time, and turns its bytes into typed
 * values. DbfReader parses the header and field descriptors, then exposes one record inside its
 * input buffer. DbfRows drives such a reader to the record number asked for and copies that record
 * into an arena slot, from which fields are decoded on demand. A table must be opened before
 * records are loaded, and record numbers must not go backwards, because nothing here seeks back.
 */
#include "formats/dbf_reader.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/byte_order.h"
#include "io/messages.h"

DbfReader::~DbfReader() { close(); }

// Can be called repeatedly, and open() calls it first and on a bad header. record_ points into
// input_'s buffer, so it is dropped too; with file_ null, next_record() then returns false. The
// header values and fields stay as they were.
void DbfReader::close() {
  input_.close();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  record_ = nullptr;
}

bool DbfReader::open(const char* path) {
  close();
  fields.clear();
  errno = 0;
  file_ = std::fopen(path, "rb");
  if (!file_) {
    // Saved at once, since message() may itself change errno.
    const int reason = errno;
    message("ERROR: cannot open file '%s'\n", path);
    if (reason) message("  %s\n", std::strerror(reason));
    return false;
  }
  unsigned char h[32];
  bool ok = std::fread(h, 1, sizeof h, file_) == sizeof h;
  if (ok) {
    record_count = byte_order::load_le<uint32_t>(h + 4);
    language_id = h[29];
    header_length = byte_order::load_le<uint16_t>(h + 8);
    record_length = byte_order::load_le<uint16_t>(h + 10);
    // The smallest header is 32 fixed bytes plus the terminator, and the smallest record is the
    // deletion flag alone.
    ok = record_length >= 1 && header_length >= 33;
  }
  // Field descriptors of 32 bytes each, ended by 0x0D.
  int32_t offset = 1;  // the deletion flag comes first
  while (ok) {
    unsigned char d[32];
    // The descriptor's start, taken before its first byte is read. That byte is read alone because
    // the terminator may be the last byte of the file.
    const long at = std::ftell(file_);
    if (std::fread(d, 1, 1, file_) != 1) {
      ok = false;
      break;
    }
    // Also stops a header that lacks the terminator: with header_length 65, a descriptor fits at
    // 32, but at 64 the next would end at 96.
    if (d[0] == 0x0D || at + 32 > header_length) break;
    if (std::fread(d + 1, 1, 31, file_) != 31) {
      ok = false;
      break;
    }
    Field f;
    // A name may fill all 11 bytes without a terminating zero, so its length is bounded.
    f.name.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), 11));
    f.type = static_cast<char>(d[11]);
    f.length = d[16];
    f.decimals = d[17];
    f.offset = offset;
    offset += f.length;
    fields.push_back(f);
  }
  // Guarantees that every field lies inside the record, which number() and DbfRows::value() rely
  // on without checking again. Fields of 10 and 8 bytes start at 1 and 11 and end at 19, so
  // record_length must be at least 19. The seek is needed because the loop can stop short of the
  // first row.
  if (ok) ok = offset <= record_length && std::fseek(file_, header_length, SEEK_SET) == 0;
  if (!ok) {
    message("ERROR: '%s' is not a dBase table\n", path);
    close();
    return false;
  }
  input_.open(file_, std::max(BlockInput::kBlock, static_cast<std::size_t>(record_length)));
  records_read_ = 0;
  return true;
}

int DbfReader::find_numeric_field(const char* name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if ((fields[i].type == 'N' || fields[i].type == 'F') &&
        ::strcasecmp(fields[i].name.c_str(), name) == 0)
      return static_cast<int>(i);
  return -1;
}

ElevationField DbfReader::elevation_field() const {
  return choose_elevation_field(
      static_cast<int>(fields.size()),
      [&](int i) { return fields[static_cast<std::size_t>(i)].name.c_str(); },
      [&](int i) {
        const char type = fields[static_cast<std::size_t>(i)].type;
        return type == 'N' || type == 'F';
      });
}

bool DbfReader::next_record() {
  // The previous record is consumed only now, so that the pointer from record() stays usable
  // between calls. After a failed read record_ is null and nothing is consumed.
  if (record_) input_.consume(static_cast<std::size_t>(record_length));
  record_ = nullptr;
  if (!file_ || records_read_ >= record_count) return false;
  const std::size_t length = static_cast<std::size_t>(record_length);
  if (input_.fill(length) < length) return false;
  record_ = reinterpret_cast<const char*>(input_.data());
  ++records_read_;
  return true;
}

double DbfReader::number(int field, double fallback) const {
  // A negative index yields the fallback, so the -1 of find_numeric_field() can be passed straight
  // in.
  if (!record_ || field < 0 || field >= static_cast<int>(fields.size())) return fallback;
  const Field& f = fields[static_cast<std::size_t>(field)];
  char text[256];  // a field is at most 255 bytes
  std::memcpy(text, record_ + f.offset, static_cast<std::size_t>(f.length));
  text[f.length] = '\0';
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text) return fallback;  // blank, or '*' overflow marks
  return value;
}

namespace {
// The kind GDAL's shapefile driver reads a dBase field as.
FieldKind dbf_kind(char type, int width, int decimals) {
  switch (type) {
    case 'N':
      // Without decimals the width decides: up to 9 characters fit 32 bits (999999999), up to 18
      // fit 64 bits, and wider numbers become reals rather than overflow.
      if (decimals > 0) return FieldKind::kReal;
      if (width < 10) return FieldKind::kInteger;
      return width < 19 ? FieldKind::kInteger64 : FieldKind::kReal;
    case 'F':
      return FieldKind::kReal;
    case 'D':
      return FieldKind::kDate;
    case 'C':
    case 'L':
      return FieldKind::kString;
    default:
      return FieldKind::kOther;
  }
}
}  // namespace

std::string dbf_encoding(const std::string& cpg_text, uint8_t language_id) {
  if (cpg_text.empty()) {
    // Windows code pages of the LDIDs, as GDAL maps them; 87 is Latin-1.
    static const struct {
      uint8_t id;
      int code_page;
    } kLdids[] = {
        {1, 437},     {2, 850},    {3, 1252},   {4, 10000},  {8, 865},    {10, 850},  {11, 437},
        {13, 437},    {14, 850},   {15, 437},   {16, 850},   {17, 437},   {18, 850},  {19, 932},
        {20, 850},    {21, 437},   {22, 850},   {23, 865},   {24, 437},   {25, 437},  {26, 850},
        {27, 437},    {28, 863},   {29, 850},   {31, 852},   {34, 852},   {35, 852},  {36, 860},
        {37, 850},    {38, 866},   {55, 850},   {64, 852},   {77, 936},   {78, 949},  {79, 950},
        {80, 874},    {88, 1252},  {89, 1252},  {100, 852},  {101, 866},  {102, 865}, {103, 861},
        {104, 895},   {105, 620},  {106, 737},  {107, 857},  {108, 863},  {120, 950}, {121, 949},
        {122, 936},   {123, 932},  {124, 874},  {134, 737},  {135, 852},  {136, 857}, {150, 10007},
        {151, 10029}, {200, 1250}, {201, 1251}, {202, 1254}, {203, 1253}, {204, 1257}};
    if (language_id == 87) return "ISO-8859-1";
    for (const auto& l : kLdids)
      if (l.id == language_id) return "CP" + std::to_string(l.code_page);
    return std::string();
  }
  // Any .cpg text takes precedence over the language driver byte, even when its name is not
  // recognised below.
  std::string name = cpg_text.substr(0, cpg_text.find_first_of("\r\n"));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  // Gives 0 for a name that doesn't start with a number, which falls outside both ranges; "1252"
  // becomes "CP1252".
  const int number = std::atoi(name.c_str());
  if ((number >= 437 && number <= 950) || (number >= 1250 && number <= 1258))
    return "CP" + std::to_string(number);
  if (number == 65001 || ::strncasecmp(name.c_str(), "UTF-8", 5) == 0 ||
      ::strcasecmp(name.c_str(), "UTF8") == 0)
    return "UTF-8";
  if (::strncasecmp(name.c_str(), "8859", 4) == 0)
    return "ISO-8859-" + name.substr(name[4] == '-' || name[4] == '_' ? 5 : 4);  // 88591, 8859-1
  return name;  // others by their own name (Big5, ...)
}

bool DbfRows::open(const std::string& path, const std::string& cpg_path) {
  path_ = path;
  read_ = 0;
  ended_ = false;
  if (!table_.open(path.c_str())) return false;
  code_page_.clear();
  struct stat st;
  // The regular-file test keeps a directory or a pipe of that name from being opened.
  std::FILE* cpg = !cpg_path.empty() && ::stat(cpg_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                       ? std::fopen(cpg_path.c_str(), "rb")
                       : nullptr;
  if (cpg) {
    char buf[4096];  // a code page is named in a few bytes
    // Kept as read, untrimmed, because code_page() hands it on; dbf_encoding() does its own
    // trimming.
    code_page_.assign(buf, std::fread(buf, 1, sizeof buf, cpg));
    std::fclose(cpg);
  }
  encoding_ = dbf_encoding(code_page_, table_.language_id);
  length_ = static_cast<std::size_t>(table_.record_length);
  fields_.clear();
  for (std::size_t i = 0; i < table_.fields.size(); ++i) {
    const DbfReader::Field& f = table_.fields[i];
    FieldDef d;
    d.name = f.name;
    d.dbf_type = f.type;
    d.width = f.length;
    d.decimals = f.decimals;
    d.kind = dbf_kind(f.type, f.length, f.decimals);
    d.source = static_cast<int>(i);
    d.offset = f.offset;
    fields_.push_back(d);
  }
  return true;
}

int32_t DbfRows::load(int32_t record) {
  const int32_t slot = new_slot();
  const std::size_t need = (static_cast<std::size_t>(slot) + 1) * length_;
  // Growing at least doubles the arena, so repeated loads stay cheap. It may move the bytes, which
  // invalidates earlier record() pointers, so row is computed afterwards.
  if (arena_.size() < need) arena_.resize(std::max(need, 2 * arena_.size()));
  char* row = arena_.data() + static_cast<std::size_t>(slot) * length_;
  bool have = true;
  // Steps over skipped records: with read_ at 3 and record 6, rows 4 and 5 are read and dropped.
  // Asking for the same record again copies the current row without reading.
  while (have && read_ < record) {
    have = table_.next_record();
    if (have) ++read_;
  }
  // The null test matters when the loop did not run, as there may be no current record then.
  if (have && table_.record()) {
    std::memcpy(row, table_.record(), length_);
  } else {
    // Spaces make each field trim to nothing, so value() reports it as null.
    std::memset(row, ' ', length_);  // the table ended first
    // A table cut short, or whose header counts fewer records, loses the
    // attributes of the rest: damage, said once.
    if (!ended_) {
      ended_ = true;
      message(
          "ERROR: '%s' has %lld records and the shapefile at least %d: no attributes from "
          "record %lld on\n",
          path_.c_str(), static_cast<long long>(read_), record, static_cast<long long>(read_) + 1);
      raise_exit_status(kExitData);
    }
  }
  return slot;
}

void DbfRows::value(int32_t slot, int field, FieldValue* out) const {
  const FieldDef& f = fields_[static_cast<std::size_t>(field)];
  const char* at = record(slot) + f.offset;
  std::size_t n = static_cast<std::size_t>(f.width);
  // Blanks around a value are no part of it, as GDAL reads the table.
  while (n > 0 && at[0] == ' ') ++at, --n;
  while (n > 0 && at[n - 1] == ' ') --n;
  // Fields adjoin in the record without terminators, so the number parsers need this copy. It is
  // shared by all calls on this object: a text result points into it and lasts until the next
  // value().
  text_.assign(at, n);
  *out = FieldValue();
  const char* t = text_.c_str();
  switch (f.kind) {
    case FieldKind::kInteger:
    case FieldKind::kInteger64:
    case FieldKind::kReal: {
      char* end = nullptr;
      if (f.kind == FieldKind::kReal) {
        out->real = std::strtod(t, &end);
      } else {
        out->integer = std::strtoll(t, &end, 10);
      }
      if (n == 0 || end == t) return;  // blank, or '*' overflow marks: null
      out->tag = f.kind == FieldKind::kReal ? FieldValue::Tag::kReal : FieldValue::Tag::kInteger;
      return;
    }
    case FieldKind::kDate:
      // Returning early leaves the freshly reset value, here for a date that is blank, partial or
      // all zeros. "20240131" splits into 2024, 1 and 31.
      if (n != 8 || std::strcmp(t, "00000000") == 0) return;
      out->tag = FieldValue::Tag::kDate;
      out->year = std::atoi(text_.substr(0, 4).c_str());
      out->month = std::atoi(text_.substr(4, 2).c_str());
      out->day = std::atoi(text_.substr(6, 2).c_str());
      return;
    default:
      // A logical field holding "?" is undecided and counts as null, like a blank one.
      if (n == 0 || (f.dbf_type == 'L' && text_ == "?")) return;
      out->tag = FieldValue::Tag::kText;
      out->text = t;
      out->length = n;
      return;
  }
}
