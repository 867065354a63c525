#include "gdal/ogr_layer_writer.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fcntl.h>
#include <gdal.h>
#include <gdal_version.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gdal/tqreader_ogr.h"
#include "io/messages.h"

namespace {
bool in_lonlat_range(const double* xyz, int n) {
  for (int i = 0; i < n; ++i, xyz += 3)
    if (!(xyz[0] >= -180 && xyz[0] <= 180 && xyz[1] >= -90 && xyz[1] <= 90)) return false;
  return true;
}

// Checked files: most drivers write with VSIFWriteL or VSIFPrintfL and do
// not look at what they return, so a full disk would pass unseen. Their
// files go through this file system, which writes with write(2), buffered,
// and keeps every failure for the writer to find at the end.
constexpr char kChecked[] = "/dorvex-checked/";

struct Failure {
  std::string path;
  int error;
};
std::vector<Failure> g_failures;

struct CheckedFile {
  int fd = -1;
  std::string path;
  uint64_t pos = 0;  // where the next byte goes, the buffer counted
  bool failed = false;
  bool eof = false;
  std::size_t used = 0;
  char buffer[1 << 16];
};

void record(CheckedFile& f, int error) {
  if (!f.failed) g_failures.push_back({f.path, error});
  f.failed = true;
}

bool drain(CheckedFile& f) {
  const char* p = f.buffer;
  std::size_t left = f.used;
  while (left > 0 && !f.failed) {
    const ssize_t n = ::write(f.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      record(f, n < 0 ? errno : EIO);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  f.used = 0;
  return !f.failed;
}

int checked_stat(void*, const char* path, VSIStatBufL* out, int) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  std::memset(out, 0, sizeof *out);
  out->st_mode = st.st_mode;
  out->st_size = st.st_size;
  out->st_mtime = st.st_mtime;
  return 0;
}

// "/dev/fd/N": a descriptor the run was given, written as it was opened
// (an append stays an append); -1 for any other path.
int given_descriptor(const char* path) {
  if (std::strncmp(path, "/dev/fd/", 8) != 0 || !path[8]) return -1;
  int fd = 0;
  for (const char* p = path + 8; *p; ++p) {
    if (*p < '0' || *p > '9' || fd > 100000) return -1;
    fd = fd * 10 + (*p - '0');
  }
  return fd;
}

// The file for an open descriptor, at `pos`; null (the descriptor closed)
// when there is no memory for it.
CheckedFile* checked_file(int fd, const char* path, uint64_t pos) {
  auto* f = new (std::nothrow) CheckedFile;
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  f->fd = fd;
  f->path = path;
  f->pos = pos;
  return f;
}

void* checked_open(void*, const char* path, const char* access) {
  const bool plus = std::strchr(access, '+') != nullptr;
  int flags = O_CLOEXEC;
  if (access[0] == 'r')
    flags |= plus ? O_RDWR : O_RDONLY;
  else if (access[0] == 'w')
    flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
  else if (access[0] == 'a')
    flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  else
    return nullptr;
  const int given = given_descriptor(path);
  if (given >= 0) {
    if (access[0] == 'r' && !plus) {
      errno = ENOENT;
      return nullptr;
    }
    const int fd = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return checked_file(fd, path, at > 0 ? static_cast<uint64_t>(at) : 0);
  }
  struct stat st;
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    // A pipe or a device is written, never read (a read would wait for a
    // writer that never comes) and never truncated.
    if (access[0] == 'r' && !plus) {
      errno = ENOENT;
      return nullptr;
    }
    flags = O_WRONLY | O_CLOEXEC;
  }
  const int fd = ::open(path, flags, 0666);
  if (fd < 0) return nullptr;
  const off_t end = flags & O_APPEND ? ::lseek(fd, 0, SEEK_END) : 0;
  return checked_file(fd, path, end > 0 ? static_cast<uint64_t>(end) : 0);
}

vsi_l_offset checked_tell(void* handle) { return static_cast<CheckedFile*>(handle)->pos; }

int checked_seek(void* handle, vsi_l_offset offset, int whence) {
  CheckedFile& f = *static_cast<CheckedFile*>(handle);
  f.eof = false;
  uint64_t to = offset;
  if (whence == SEEK_CUR) to = f.pos + offset;
  if (whence == SEEK_END) {
    if (!drain(f)) return -1;
    const off_t end = ::lseek(f.fd, 0, SEEK_END);
    if (end < 0) return -1;
    to = static_cast<uint64_t>(end) + offset;
  }
  if (to == f.pos && whence != SEEK_END) return 0;  // a pipe can stay where it is
  if (!drain(f)) return -1;
  if (::lseek(f.fd, static_cast<off_t>(to), SEEK_SET) < 0) return -1;
  f.pos = to;
  return 0;
}

size_t checked_read(void* handle, void* out, size_t size, size_t count) {
  CheckedFile& f = *static_cast<CheckedFile*>(handle);
  if (size == 0 || count == 0 || !drain(f)) return 0;
  char* p = static_cast<char*>(out);
  std::size_t want = size * count, got = 0;
  while (got < want) {
    const ssize_t n = ::read(f.fd, p + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      f.eof = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  f.pos += got;
  return got / size;
}

int checked_eof(void* handle) { return static_cast<CheckedFile*>(handle)->eof ? 1 : 0; }

size_t checked_write(void* handle, const void* data, size_t size, size_t count) {
  CheckedFile& f = *static_cast<CheckedFile*>(handle);
  if (f.failed) return 0;
  const char* p = static_cast<const char*>(data);
  std::size_t left = size * count;
  while (left > 0) {
    if (f.used == sizeof f.buffer && !drain(f)) return 0;
    const std::size_t n = std::min(left, sizeof f.buffer - f.used);
    std::memcpy(f.buffer + f.used, p, n);
    f.used += n;
    p += n;
    left -= n;
  }
  f.pos += size * count;
  return count;
}

int checked_flush(void* handle) { return drain(*static_cast<CheckedFile*>(handle)) ? 0 : -1; }

int checked_truncate(void* handle, vsi_l_offset size) {
  CheckedFile& f = *static_cast<CheckedFile*>(handle);
  if (!drain(f)) return -1;
  return ::ftruncate(f.fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int checked_close(void* handle) {
  CheckedFile* f = static_cast<CheckedFile*>(handle);
  drain(*f);
  if (::close(f->fd) != 0 && errno != EINTR) record(*f, errno);
  const bool ok = !f->failed;
  delete f;
  return ok ? 0 : -1;
}

// Only regular files: a device or a pipe written directly is never removed.
int checked_unlink(void*, const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EPERM;
    return -1;
  }
  return ::unlink(path);
}
int checked_mkdir(void*, const char* path, long mode) {
  return ::mkdir(path, static_cast<mode_t>(mode));
}
int checked_rmdir(void*, const char* path) { return ::rmdir(path); }

void install_checked_files() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  VSIFilesystemPluginCallbacksStruct* cb = VSIAllocFilesystemPluginCallbacksStruct();
  cb->stat = checked_stat;
  cb->unlink = checked_unlink;
  cb->mkdir = checked_mkdir;
  cb->rmdir = checked_rmdir;
  cb->open = checked_open;
  cb->tell = checked_tell;
  cb->seek = checked_seek;
  cb->read = checked_read;
  cb->eof = checked_eof;
  cb->write = checked_write;
  cb->flush = checked_flush;
  cb->truncate = checked_truncate;
  cb->close = checked_close;
  VSIInstallPluginHandler(kChecked, cb);
  VSIFreeFilesystemPluginCallbacksStruct(cb);
}

// What GDAL said last, or `fallback`.
std::string gdal_reason(const char* fallback) {
  const char* m = CPLGetLastErrorMsg();
  return m && *m ? std::string(m) : std::string(fallback);
}

bool is(const char* driver, const char* name) { return std::strcmp(driver, name) == 0; }

// Drivers known to do all their file work through GDAL's file layer;
// others (SQLite's, or a library's own) would not find a checked path.
bool writes_through_vsi(const char* driver) {
  for (const char* d : {"GeoJSON", "GeoJSONSeq", "FlatGeobuf", "GML", "ESRI Shapefile", "CSV",
                        "KML", "GPX", "MapInfo File", "DXF", "PGDUMP", "JML", "GeoRSS"})
    if (is(driver, d)) return true;
  return false;
}
}  // namespace

OgrLayerWriter::~OgrLayerWriter() {
  if (is_open()) abandon();
}

// Not committed: the run did not complete, so nothing replaces the output
// and a container keeps what it held.
void OgrLayerWriter::abandon() {
  if (!is_open()) return;
  GDALDatasetH ds = static_cast<GDALDatasetH>(dataset_);
  OGR_F_Destroy(static_cast<OGRFeatureH>(feature_));
  feature_ = nullptr;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  if (in_transaction_) {
    GDALDatasetRollbackTransaction(ds);
    in_transaction_ = false;
  } else if (container_ && made_layer_ && !transacted_) {
    // No transactions (a directory of shapefiles): what this run made goes.
    // After a failed commit the layer of that name is the one the
    // rollback kept, never this run's.
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i)
      if (GDALDatasetGetLayer(ds, i) == layer_) {
        GDALDatasetDeleteLayer(ds, i);
        break;
      }
  }
  GDALClose(ds);
  CPLPopErrorHandler();
  dataset_ = layer_ = nullptr;
}

bool OgrLayerWriter::open(const char* path, const char* driver, const OgrSrs& srs,
                          const char* layer_from) {
  OgrTarget target;
  target.path = path;
  target.driver = driver;
  target.name = layer_from;
  return open(target, srs);
}

bool OgrLayerWriter::fail(const char* reason) {
  if (!reported_) message("ERROR: cannot write output '%s'\n  %s\n", name_.c_str(), reason);
  reported_ = true;
  return false;
}

// A failed write of a checked file of this output: the file itself or one
// the driver put beside it (same base name, as GML's schema).
bool OgrLayerWriter::io_failed(std::string* reason) const {
  if (g_failures.size() == failures_seen_ || path_.compare(0, std::strlen(kChecked), kChecked) != 0)
    return false;
  const std::string own = path_.substr(std::strlen(kChecked));
  const std::size_t dot = own.rfind('.'), slash = own.rfind('/');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? own.substr(0, dot)
                               : own;
  for (std::size_t i = failures_seen_; i < g_failures.size(); ++i) {
    const Failure& f = g_failures[i];
    if (f.path == own || f.path.compare(0, stem.size() + 1, stem + ".") == 0) {
      *reason = std::strerror(f.error);
      return true;
    }
  }
  return false;
}

namespace {
// GDAL's list of `options` (NAME=VALUE); a later one of a name replaces
// an earlier, so that options appended to the defaults win over them.
char** option_list(const std::vector<std::string>& options) {
  char** list = nullptr;
  for (const std::string& option : options) {
    const std::size_t eq = option.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    list = CSLSetNameValue(list, option.substr(0, eq).c_str(), option.c_str() + eq + 1);
  }
  return list;
}

// Whether features of `layer` (OGRLayerH) keep a line: a driver without
// geometries (CSV's default, spreadsheets) or with points only would drop it.
bool holds_lines(void* layer) {
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(static_cast<OGRLayerH>(layer));
  if (OGR_FD_GetGeomFieldCount(defn) < 1) return false;
  switch (wkbFlatten(OGR_GFld_GetType(OGR_FD_GetGeomFieldDefn(defn, 0)))) {
    case wkbUnknown:
    case wkbLineString:
    case wkbMultiLineString:
    case wkbGeometryCollection:
      return true;
    default:
      return false;
  }
}
}  // namespace

namespace {
// The driver called `name` when it can create vector layers; else null after a message.
GDALDriverH creating_driver(const char* name) {
  GDALDriverH driver = name ? GDALGetDriverByName(name) : nullptr;
  if (!driver || !GDALGetMetadataItem(driver, GDAL_DCAP_VECTOR, nullptr) ||
      !GDALGetMetadataItem(driver, GDAL_DCAP_CREATE, nullptr)) {
    message("ERROR: no GDAL vector driver '%s' that can create layers\n", name ? name : "");
    return nullptr;
  }
  return driver;
}
}  // namespace

bool OgrLayerWriter::open(const OgrTarget& target, const OgrSrs& srs) {
  gdal_start();
  GDALDriverH driver = creating_driver(target.driver);
  if (!driver) return false;
  multi_ = target.multi_lines;
  layer_options_ = target.layer_options;
  name_output(target);
  GDALDatasetH ds = static_cast<GDALDatasetH>(open_data_source(driver, target));
  if (!ds) return false;
  void* existing = nullptr;  // OGRLayerH
  if (container_ && (!find_layer(ds, target, &existing) ||
                     (existing && target.append && !same_system(existing, srs)))) {
    GDALClose(ds);
    return false;
  }
  found_layer_ = existing != nullptr;
  dataset_ = ds;  // from here on abandon() undoes what was done
  // Transactions where the driver has them; the others write as they go.
  // In a container the whole run is one, so that a failure leaves it as
  // it was.
  start_transaction();
  if (existing && target.overwrite) {
    if (!delete_layer(existing)) {
      abandon();
      return false;
    }
    existing = nullptr;
  }
  void* wgs84 = nullptr;  // OGRSpatialReferenceH
  if (!choose_lonlat(target.driver, srs, &wgs84)) {
    abandon();
    return false;
  }
  void* layer_srs = wgs84 ? (check_lonlat_ ? nullptr : wgs84) : srs.handle();
  OGRLayerH layer =
      static_cast<OGRLayerH>(create_layer(driver, target.driver, existing, layer_srs));
  if (wgs84) OSRRelease(static_cast<OGRSpatialReferenceH>(wgs84));
  layer_ = layer;
  if (!layer || !add_own_fields()) {
    message("ERROR: cannot create the layer '%s' in %s\n", layer_name_.c_str(), name_.c_str());
    abandon();
    return false;
  }
  if (!holds_lines(layer)) {
    message("ERROR: GDAL's %s driver cannot hold lines in '%s': nothing written\n", target.driver,
            layer_name_.c_str());
    abandon();
    return false;
  }
  OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGRGeometryH line = OGR_G_CreateGeometry(measured_ ? wkbLineStringZM : wkbLineString25D);
  if (multi_) {
    OGRGeometryH lines =
        OGR_G_CreateGeometry(measured_ ? wkbMultiLineStringZM : wkbMultiLineString25D);
    OGR_G_AddGeometryDirectly(lines, line);
    line = lines;
  }
  OGR_F_SetGeometryDirectly(f, line);
  feature_ = f;
  next_id_ = 1;
  in_batch_ = 0;
  index_at_first_ = made_layer_ && is(target.driver, "GPKG");
  return true;
}

void OgrLayerWriter::start_transaction() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  in_transaction_ =
      GDALDatasetStartTransaction(static_cast<GDALDatasetH>(dataset_), FALSE) == OGRERR_NONE;
  transacted_ = in_transaction_;
  CPLPopErrorHandler();
}

void OgrLayerWriter::name_output(const OgrTarget& target) {
  const char* path = target.path;
  to_stdout_ = !path || std::strcmp(path, "-") == 0;
  container_ = target.container && !to_stdout_;
  made_layer_ = false;
  reported_ = false;
  // Messages name the output, also when it is written at a temporary name.
  name_ = to_stdout_ ? "stdout" : target.name ? target.name : path;
  // GeoPackage (SQLite) checks its own writes; containers are the user's
  // own data sources, opened as they are.
  const bool checked = !to_stdout_ && !container_ && writes_through_vsi(target.driver);
  if (checked) install_checked_files();
  path_ = to_stdout_ ? std::string("/vsistdout/") : checked ? kChecked + std::string(path) : path;
  failures_seen_ = g_failures.size();
  if (target.layer)
    layer_name_ = target.layer;
  else
    layer_name_ = to_stdout_ ? std::string("lines") : std::string(CPLGetBasename(name_.c_str()));
}

void* OgrLayerWriter::open_data_source(void* gdal_driver, const OgrTarget& target) {
  GDALDriverH driver = static_cast<GDALDriverH>(gdal_driver);
  const char* path = target.path;
  GDALDatasetH ds = nullptr;
  struct stat st;
  // A regular file at a new data source's path is replaced (most drivers
  // refuse to create over one); anything else there is never removed.
  if (!to_stdout_ && !container_ && given_descriptor(path) < 0 && ::lstat(path, &st) == 0 &&
      S_ISREG(st.st_mode))
    ::unlink(path);
  // -dsco applies where a data source is made, as in ogr2ogr.
  char** options = target.dataset_options ? option_list(*target.dataset_options) : nullptr;
  CPLErrorReset();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  if (container_) {
    const char* only[] = {target.driver, nullptr};
    ds = GDALOpenEx(path_.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, only, nullptr, nullptr);
    // A directory with none of the driver's files yet is made its data source.
    if (!ds && ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ds = GDALCreate(driver, path_.c_str(), 0, 0, 0, GDT_Unknown, options);
  } else {
    // Pages of 16 KiB, not SQLite's 4 KiB: a long contour's geometry runs
    // through a quarter of the overflow pages and writes, for a few percent
    // more bytes (unless the user set GDAL's SQLite pragmas). Set only while
    // the file is created, before its first table: inputs keep their own.
    const bool paged =
        is(target.driver, "GPKG") && !CPLGetConfigOption("OGR_SQLITE_PRAGMA", nullptr);
    if (paged) CPLSetThreadLocalConfigOption("OGR_SQLITE_PRAGMA", "page_size=16384");
    ds = GDALCreate(driver, path_.c_str(), 0, 0, 0, GDT_Unknown, options);
    if (paged) CPLSetThreadLocalConfigOption("OGR_SQLITE_PRAGMA", nullptr);
  }
  CPLPopErrorHandler();
  CSLDestroy(options);
  if (!ds) {
    message("ERROR: cannot open %s\n  %s\n", name_.c_str(), open_failure(target).c_str());
  }
  return ds;
}

std::string OgrLayerWriter::open_failure(const OgrTarget& target) const {
  const std::string fallback =
      container_ ? std::string("GDAL cannot open it for update")
                 : "GDAL's " + std::string(target.driver) + " driver cannot create it";
  std::string reason = gdal_reason(fallback.c_str());
  // GDAL names the private path the output is made at: the user knows
  // the output's own name.
  if (!path_.empty() && path_ != name_)
    for (std::size_t at = 0; (at = reason.find(path_, at)) != std::string::npos; at += name_.size())
      reason.replace(at, path_.size(), name_);
  // SQLite says only that it cannot open the file when the name leaves
  // no room for its journal's beside it.
  const std::size_t base = std::strlen(CPLGetFilename(name_.c_str()));
  if (is(target.driver, "GPKG") && base + std::strlen("-journal") > NAME_MAX)
    reason += " (the name is too long for SQLite's journal, NAME-journal, beside it)";
  return reason;
}

bool OgrLayerWriter::find_layer(void* dataset, const OgrTarget& target, void** existing) {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  *existing = GDALDatasetGetLayerByName(static_cast<GDALDatasetH>(dataset), layer_name_.c_str());
  CPLPopErrorHandler();
  if (*existing && !target.overwrite && !target.append) {
    message(
        "ERROR: layer '%s' already exists in '%s' (use -overwrite to replace it or "
        "-append to add to it)\n",
        layer_name_.c_str(), name_.c_str());
    return false;
  }
  return true;
}

// Features appended in another system than the layer's would make one
// layer of two systems: refused, unless -t_srs names the layer's. A layer
// or features of no known system are not refused.
bool OgrLayerWriter::same_system(void* layer, const OgrSrs& srs) const {
  OGRSpatialReferenceH held = OGR_L_GetSpatialRef(static_cast<OGRLayerH>(layer));
  if (!held || !srs.known()) return true;
  OgrSrs layer_srs;
  layer_srs.set_from_handle(held);
  if (layer_srs.same_as(srs)) return true;
  const std::string theirs = layer_srs.label();
  message(
      "ERROR: layer '%s' in '%s' is in %s, the features in %s: nothing appended (reproject them "
      "with -t_srs %s)\n",
      layer_name_.c_str(), name_.c_str(), theirs.c_str(), srs.label().c_str(), theirs.c_str());
  return false;
}

bool OgrLayerWriter::delete_layer(void* layer) {
  GDALDatasetH ds = static_cast<GDALDatasetH>(dataset_);
  for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) {
    if (GDALDatasetGetLayer(ds, i) != layer) continue;
    CPLErrorReset();
    if (GDALDatasetDeleteLayer(ds, i) != OGRERR_NONE) {
      message("ERROR: cannot replace the layer '%s' in %s\n  %s\n", layer_name_.c_str(),
              name_.c_str(), gdal_reason("GDAL cannot delete it").c_str());
      return false;
    }
    break;
  }
  return true;
}

bool OgrLayerWriter::choose_lonlat(const char* driver, const OgrSrs& srs, void** wgs84) {
  reproject_ = check_lonlat_ = false;
  if (!is(driver, "GeoJSON") && !is(driver, "GeoJSONSeq")) return true;
  OGRSpatialReferenceH lonlat = OSRNewSpatialReference(nullptr);
  OSRSetWellKnownGeogCS(lonlat, "WGS84");
  OSRSetAxisMappingStrategy(lonlat, OAMS_TRADITIONAL_GIS_ORDER);
  if (srs.known() && !srs.is_wgs84_lonlat()) {
    if (!to_lonlat_.open(srs)) {
      message("ERROR: cannot transform the coordinate system to WGS 84\n");
      OSRRelease(lonlat);
      return false;
    }
    reproject_ = true;
  }
  // Unknown: no system and no RFC 7946 mode, which would cut the
  // coordinates at the antimeridian as if they were degrees.
  check_lonlat_ = !srs.known();
  *wgs84 = lonlat;
  return true;
}

std::vector<std::string> OgrLayerWriter::layer_defaults(const char* driver_name) const {
  // RFC 7946 only for a known system: its mode would cut coordinates of
  // an unknown one at the antimeridian as if they were degrees.
  if (is(driver_name, "GeoJSON") && !check_lonlat_) return {"RFC7946=YES"};
  // A spatial index would make GDAL hold every feature's box and write
  // them sorted at the end: features leave in order, memory stays flat.
  if (is(driver_name, "FlatGeobuf")) return {"SPATIAL_INDEX=NO"};
  // Without it CSV writes the fields alone and drops every geometry.
  if (is(driver_name, "CSV")) return {"GEOMETRY=AS_WKT"};
  // GDAL's shapefiles default to ISO-8859-1, which cannot hold all the
  // UTF-8 given them: the table holds UTF-8 and its .cpg says so.
  if (is(driver_name, "ESRI Shapefile")) return {"ENCODING=UTF-8"};
  return {};
}

void* OgrLayerWriter::create_layer(void* gdal_driver, const char* driver_name, void* existing,
                                   void* layer_srs) {
  GDALDriverH driver = static_cast<GDALDriverH>(gdal_driver);
  // The driver's defaults first: the user's options of the same names
  // replace them, and of two of the user's the later wins.
  std::vector<std::string> wanted = layer_defaults(driver_name);
  if (layer_options_) wanted.insert(wanted.end(), layer_options_->begin(), layer_options_->end());
  char** options = option_list(wanted);
  // CSV's WKT holds 15 digits and rounds them: 17, as they are, read back
  // as the doubles written (unless the user set GDAL's options).
  if (is(driver_name, "CSV") && !CPLGetConfigOption("OGR_WKT_PRECISION", nullptr)) {
    CPLSetThreadLocalConfigOption("OGR_WKT_PRECISION", "17");
    CPLSetThreadLocalConfigOption("OGR_WKT_ROUND", "NO");
  }
  // M where the driver holds it, and an existing layer has it too.
  measured_ = want_m && GDALGetMetadataItem(driver, GDAL_DCAP_MEASURED_GEOMETRIES, nullptr) &&
              (!existing || OGR_GT_HasM(OGR_L_GetGeomType(static_cast<OGRLayerH>(existing))));
  if (existing) {
    CSLDestroy(options);
    return existing;
  }
  const OGRwkbGeometryType type = multi_
                                      ? (measured_ ? wkbMultiLineStringZM : wkbMultiLineString25D)
                                      : (measured_ ? wkbLineStringZM : wkbLineString25D);
  OGRLayerH layer =
      GDALDatasetCreateLayer(static_cast<GDALDatasetH>(dataset_), layer_name_.c_str(),
                             static_cast<OGRSpatialReferenceH>(layer_srs), type, options);
  CSLDestroy(options);
  made_layer_ = layer != nullptr;
  return layer;
}

bool OgrLayerWriter::add_own_fields() {
  // Appended to: its own fields, made where they are missing.
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  const struct {
    const char* name;
    OGRFieldType type;
    int* index;
  } fields[] = {{"ID", wide_id ? OFTInteger64 : OFTInteger, &id_field_},
                {"ELEV", OFTReal, &elev_field_}};
  bool ok = true;
  for (const auto& field : fields) {
    *field.index = OGR_FD_GetFieldIndex(defn, field.name);
    if (*field.index >= 0) continue;
    OGRFieldDefnH d = OGR_Fld_Create(field.name, field.type);
    ok = ok && OGR_L_CreateField(layer, d, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(d);
    defn = OGR_L_GetLayerDefn(layer);
    *field.index = OGR_FD_GetFieldIndex(defn, field.name);
    ok = ok && *field.index >= 0;
  }
  return ok;
}

namespace {
// The GDAL field a dBase field is read as, as GDAL's shapefile driver reads it.
OGRFieldType ogr_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInteger:
      return OFTInteger;
    case FieldKind::kInteger64:
      return OFTInteger64;
    case FieldKind::kReal:
      return OFTReal;
    case FieldKind::kDate:
      return OFTDate;
    default:
      return OFTString;
  }
}
}  // namespace

bool OgrLayerWriter::add_fields(const AttributeRows& rows) {
  if (!is_open()) return false;
  OGRLayerH layer = static_cast<OGRLayerH>(layer_);
  const OgrRows* layer_rows = dynamic_cast<const OgrRows*>(&rows);
  OGRFeatureDefnH from =
      layer_rows ? static_cast<OGRFeatureDefnH>(layer_rows->layer_defn()) : nullptr;
  raw_.clear();
  out_index_.clear();
  // The reused feature is made again for the fields the layer has now; the
  // old one must go before them (it knows only the fields it was made for).
  OGRFeatureH old = static_cast<OGRFeatureH>(feature_);
  OGRGeometryH g = OGR_F_StealGeometry(old);
  OGR_F_Destroy(old);
  feature_ = nullptr;
  // GDAL's drivers take UTF-8: names and text are recoded from the rows'.
  text_ = Utf8Text(rows.encoding(), name_.c_str());
  id_from_ = elev_from_ = -1;
  for (const FieldDef& d : rows.fields()) {
    if (d.role != FieldRole::kCarried) {
      // The input's own ID or ELEV gives the values of ours.
      const int i = static_cast<int>(&d - rows.fields().data());
      (d.role == FieldRole::kId ? id_from_ : elev_from_) = i;
      out_index_.push_back(-1);
      raw_.push_back(false);
      continue;
    }
    const std::string name = text_.convert(d.name.c_str(), d.name.size());
    OGRFieldDefnH out;
    if (from) {
      OGRFieldDefnH in = OGR_FD_GetFieldDefn(from, d.source);
      out = OGR_Fld_Create(name.c_str(), OGR_Fld_GetType(in));
      OGR_Fld_SetSubType(out, OGR_Fld_GetSubType(in));
      OGR_Fld_SetWidth(out, OGR_Fld_GetWidth(in));
      OGR_Fld_SetPrecision(out, OGR_Fld_GetPrecision(in));
    } else {
      out = OGR_Fld_Create(name.c_str(), ogr_type(d.kind));
      if (d.kind != FieldKind::kDate) OGR_Fld_SetWidth(out, d.width);
      if (d.kind == FieldKind::kReal) OGR_Fld_SetPrecision(out, d.decimals);
    }
    const OGRFieldType wanted = OGR_Fld_GetType(out);
    // A layer appended to keeps the fields it has.
    int at = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), name.c_str());
    const bool ok = at >= 0 || OGR_L_CreateField(layer, out, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(out);
    if (ok && at < 0) at = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), name.c_str());
    if (!ok || at < 0) {
      message("ERROR: cannot create the field '%s' in %s\n", name.c_str(), name_.c_str());
      OGR_G_DestroyGeometry(g);
      return false;
    }
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    out_index_.push_back(at);
    // Text of a layer whose strings are not UTF-8 is made UTF-8 on the way.
    raw_.push_back(from && OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, at)) == wanted &&
                   (layer_rows->strings_utf8() || wanted != OFTString));
  }
  rows_ = &rows;
  OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGR_F_SetGeometryDirectly(f, g);
  feature_ = f;
  return true;
}

void OgrLayerWriter::set_values(int32_t slot) {
  if (!rows_ || !is_open()) return;
  OGRFeatureH f = static_cast<OGRFeatureH>(feature_);
  const OgrRows* layer_rows = dynamic_cast<const OgrRows*>(rows_);
  // Copied rows have no feature; their values are those a raw copy gives.
  const bool features = layer_rows && !layer_rows->keeps_copies();
  const std::vector<FieldDef>& fields = rows_->fields();
  own_id_ = FieldValue();
  own_elev_ = FieldValue();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int at = out_index_[i];
    if (at < 0) {  // the input's own ID or ELEV
      if (slot >= 0)
        rows_->value(slot, static_cast<int>(i),
                     fields[i].role == FieldRole::kId ? &own_id_ : &own_elev_);
      continue;
    }
    if (slot < 0) {
      OGR_F_SetFieldNull(f, at);
      continue;
    }
    if (raw_[i] && features) {
      OGRFeatureH in = static_cast<OGRFeatureH>(layer_rows->feature(slot));
      const int from = fields[i].source;
      if (!OGR_F_IsFieldSet(in, from))
        OGR_F_UnsetField(f, at);
      else if (OGR_F_IsFieldNull(in, from))
        OGR_F_SetFieldNull(f, at);
      else
        OGR_F_SetFieldRaw(f, at, OGR_F_GetRawFieldRef(in, from));
      continue;
    }
    FieldValue v;
    rows_->value(slot, static_cast<int>(i), &v);
    switch (v.tag) {
      case FieldValue::Tag::kNull:
        OGR_F_SetFieldNull(f, at);
        break;
      case FieldValue::Tag::kInteger:
        OGR_F_SetFieldInteger64(f, at, v.integer);
        break;
      case FieldValue::Tag::kReal:
        OGR_F_SetFieldDouble(f, at, v.real);
        break;
      case FieldValue::Tag::kText:
        OGR_F_SetFieldString(f, at, text_.convert(v.text, v.length));
        break;
      case FieldValue::Tag::kDate:
        OGR_F_SetFieldDateTime(f, at, v.year, v.month, v.day, 0, 0, 0, 0);
        break;
    }
  }
}

bool OgrLayerWriter::add_polyline(const double* xyz, int n, double elev, const double* m) {
  if (!is_open() || n < 2) return false;
  if (check_lonlat_ && !in_lonlat_range(xyz, n)) {
    message(
        "WARNING: GeoJSON needs longitude/latitude: coordinates written as they are "
        "(give -s_srs)\n");
    check_lonlat_ = false;
  }
  if (reproject_) {
    const std::size_t need = 3 * static_cast<std::size_t>(n);
    if (scratch_.size() < need) {
      try {
        scratch_.resize(std::max(need, 2 * scratch_.size()));
      } catch (const std::bad_alloc&) {
        fatal(kExitData, "FATAL ERROR: out of memory\n");
      }
    }
    std::copy(xyz, xyz + need, scratch_.data());
    if (!to_lonlat_.apply(scratch_.data(), n)) {
      message("ERROR: cannot transform polyline %lld to WGS 84\n",
              static_cast<long long>(next_id_));
      return false;
    }
    xyz = scratch_.data();
  }
  if (index_at_first_ && !index_early()) return false;
  OGRFeatureH f = static_cast<OGRFeatureH>(feature_);
  OGRGeometryH multi = multi_ ? OGR_F_GetGeometryRef(f) : nullptr;
  OGRGeometryH g = multi ? OGR_G_GetGeometryRef(multi, 0) : OGR_F_GetGeometryRef(f);
  const int stride = 3 * static_cast<int>(sizeof(double));
  // The same feature and geometry serve every polyline: no allocation once
  // the longest one has been written.
  if (measured_ && m) {
    OGR_G_SetPointsZM(g, n, xyz, stride, xyz + 1, stride, xyz + 2, stride, m,
                      static_cast<int>(sizeof(double)));
  } else {
    // GDAL copies x, y and z of their own arrays in one pass; interleaved
    // it sets them point by point.
    const std::size_t count = static_cast<std::size_t>(n);
    if (apart_.size() < 3 * count) {
      try {
        apart_.resize(std::max(3 * count, 2 * apart_.size()));
      } catch (const std::bad_alloc&) {
        fatal(kExitData, "FATAL ERROR: out of memory\n");
      }
    }
    double* x = apart_.data();
    double* y = x + count;
    double* z = y + count;
    for (std::size_t i = 0; i < count; ++i, xyz += 3) {
      x[i] = xyz[0];
      y[i] = xyz[1];
      z[i] = xyz[2];
    }
    const int step = static_cast<int>(sizeof(double));
    OGR_G_SetPoints(g, n, x, step, y, step, z, step);
  }
  if (multi) {  // the collection takes its line's dimensions
    OGR_G_Set3D(multi, TRUE);
    OGR_G_SetMeasured(multi, OGR_G_IsMeasured(g));
  }
  OGR_F_SetFID(f, OGRNullFID);
  if (id_from_ < 0)
    OGR_F_SetFieldInteger64(f, id_field_, next_id_);
  else if (own_id_.tag == FieldValue::Tag::kInteger)
    OGR_F_SetFieldInteger64(f, id_field_, own_id_.integer);
  else
    OGR_F_SetFieldNull(f, id_field_);
  if (own_elev_.tag == FieldValue::Tag::kReal) elev = own_elev_.real;
  if (own_elev_.tag == FieldValue::Tag::kInteger) elev = static_cast<double>(own_elev_.integer);
  OGR_F_SetFieldDouble(f, elev_field_, elev);
  CPLErrorReset();
  std::string reason;
  const bool refused = OGR_L_CreateFeature(static_cast<OGRLayerH>(layer_), f) != OGRERR_NONE;
  // The system's reason first: GDAL's own is often vaguer.
  if (io_failed(&reason)) return fail(reason.c_str());
  if (refused) return fail(gdal_reason("GDAL cannot write a feature").c_str());
  ++next_id_;
  if (in_transaction_ && !container_ && ++in_batch_ >= transaction_size) {
    if (!commit()) return false;
    in_transaction_ =
        GDALDatasetStartTransaction(static_cast<GDALDatasetH>(dataset_), FALSE) == OGRERR_NONE;
    in_batch_ = 0;
  }
  return true;
}

// GDAL fills a new GeoPackage layer's spatial index when it closes the
// file, reading every geometry back from it; made now, while the table is
// empty, the index takes each feature's box from GDAL at every commit.
bool OgrLayerWriter::index_early() {
  index_at_first_ = false;
  CPLErrorReset();
  if (OGR_L_SyncToDisk(static_cast<OGRLayerH>(layer_)) == OGRERR_NONE) return true;
  return fail(gdal_reason("GDAL cannot make the spatial index").c_str());
}

bool OgrLayerWriter::commit() {
  in_transaction_ = false;
  CPLErrorReset();
  if (GDALDatasetCommitTransaction(static_cast<GDALDatasetH>(dataset_)) == OGRERR_NONE) return true;
  return fail(gdal_reason("GDAL cannot commit the transaction").c_str());
}

bool OgrLayerWriter::close() {
  if (!is_open()) return false;
  if (reported_) {
    abandon();
    return false;
  }
  if (in_transaction_ && !commit()) {
    abandon();
    return false;
  }
  OGR_F_Destroy(static_cast<OGRFeatureH>(feature_));
  feature_ = nullptr;
  // GDALClose returns no status before GDAL 3.7; its errors say it, and
  // the checked files keep every failed write.
  CPLErrorReset();
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
  const bool closed = GDALClose(static_cast<GDALDatasetH>(dataset_)) == CE_None;
#else
  GDALClose(static_cast<GDALDatasetH>(dataset_));
  const bool closed = true;
#endif
  dataset_ = layer_ = nullptr;
  std::string reason;
  if (io_failed(&reason)) return fail(reason.c_str());
  if (!closed || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal)
    return fail(gdal_reason("GDAL cannot close it").c_str());
  if (to_stdout_ && (std::fflush(stdout) != 0 || std::ferror(stdout)))
    return fail(std::strerror(errno ? errno : EIO));
  return true;
}
