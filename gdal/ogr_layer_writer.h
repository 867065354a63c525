#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gdal/srs.h"
#include "gdal/utf8_text.h"
#include "stream/attributes.h"

// Where OgrLayerWriter puts its layer.
struct OgrTarget {
  const char* path = nullptr;    // where GDAL writes; null or "-": standard output
  const char* driver = nullptr;  // GDAL driver name
  const char* name = nullptr;    // the output as given, for messages; null: path
  const char* layer = nullptr;   // the layer's name; null: the base name of name
  // `path` is a data source to add the layer to (a directory, a database,
  // a GeoPackage with other layers): opened when it exists, written in one
  // transaction where the driver has them, and only the layer is touched.
  bool container = false;
  bool overwrite = false;  // container: a layer of that name is replaced
  bool append = false;     // container: features go into a layer of that name
  // Creation options NAME=VALUE (-lco, -dsco), set after the driver's own
  // defaults, so that a name given twice keeps the later value; null: none.
  const std::vector<std::string>* layer_options = nullptr;
  const std::vector<std::string>* dataset_options = nullptr;
  bool multi_lines = false;  // MultiLineString features of one line each
};

// Writes polylines as LineString Z features, with the fields ID (from 1)
// and ELEV, into a new layer of a GDAL vector data source. The GDAL side of
// the OGR writer; knows nothing of line streams.
class OgrLayerWriter {
 public:
  OgrLayerWriter() = default;
  ~OgrLayerWriter();  // abandons what is still open
  OgrLayerWriter(const OgrLayerWriter&) = delete;
  OgrLayerWriter& operator=(const OgrLayerWriter&) = delete;

  // Outside a container the data source is created new at `path` (an
  // existing file there is replaced); a file is written through checked
  // files where the driver allows, so that no failed write goes unseen.
  // GeoJSON and GeoJSONSeq get WGS 84 lon/lat, reprojected when `srs` is
  // known. False after a message.
  bool open(const OgrTarget& target, const OgrSrs& srs);
  // The same for a new data source at `path`; `layer_from` names the
  // layer (its base name) and the messages.
  bool open(const char* path, const char* driver, const OgrSrs& srs,
            const char* layer_from = nullptr);
  // Before open: M values are written where the driver has them
  // (LineString ZM); measured() tells whether it does.
  bool want_m = false;
  bool measured() const { return measured_; }
  // Before open: ID is made a field of 64-bit integers (the input's own ID
  // fills it).
  bool wide_id = false;
  // After open, before the first feature: the fields after ID and ELEV,
  // as `rows` define them. False after a message.
  bool add_fields(const AttributeRows& rows);
  // The field values of the next feature from the row in `slot` of the
  // rows given to add_fields (-1: all null).
  void set_values(int32_t slot);
  // One feature of `n` points of x, y, z (absolute), and their M values
  // when measured() (null otherwise). False after a message when GDAL
  // could not write it.
  bool add_polyline(const double* xyz, int n, double elev, const double* m = nullptr);
  // Commits and closes; false after "ERROR: cannot write output '%s'\n"
  // and the reason when anything of it failed.
  bool close();
  // Closes without committing: a container keeps what it held, a layer
  // made in a container without transactions is deleted again.
  void abandon();
  // After open: a layer of that name was in the container (appended to or
  // replaced), and whether abandon() undoes what was written (a
  // transaction) or only a layer of its own.
  bool found_layer() const { return found_layer_; }
  bool transacted() const { return transacted_; }
  // Messages name the output by this.
  const std::string& output_name() const { return name_; }
  const std::string& layer_name() const { return layer_name_; }

  bool is_open() const { return dataset_ != nullptr; }
  int64_t features() const { return next_id_ - 1; }
  // Features per transaction where the driver has them (a new GeoPackage;
  // a container is written in one).
  int64_t transaction_size = 100000;

 private:
  // The steps of open; GDAL's handles are void* here, as in the members.
  // Sets the names: where GDAL writes, what messages say, the layer's.
  void name_output(const OgrTarget& target);
  // Creates the data source (GDALDatasetH) with `gdal_driver` (GDALDriverH),
  // or opens the container; null after a message.
  void* open_data_source(void* gdal_driver, const OgrTarget& target);
  // Why the data source did not open or could not be made, in the
  // output's own name.
  std::string open_failure(const OgrTarget& target) const;
  // A container's layer of the layer's name into *existing (null: none);
  // false after a message when it is there and neither replaced nor appended to.
  bool find_layer(void* dataset, const OgrTarget& target, void** existing);
  void start_transaction();        // where the driver has them
  bool delete_layer(void* layer);  // of the open data source; false after a message
  // GeoJSON's WGS 84 lon/lat: the system put into *wgs84 (released by the
  // caller) and whether to reproject or check; false after a message.
  // Other drivers keep the input's system and leave *wgs84 null.
  // Whether features in `srs` may go into the existing `layer`; false
  // after a message.
  bool same_system(void* layer, const OgrSrs& srs) const;
  bool choose_lonlat(const char* driver, const OgrSrs& srs, void** wgs84);
  // The layer written to (OGRLayerH): `existing`, else a new one; null
  // when GDAL cannot make it. Sets measured_.
  void* create_layer(void* gdal_driver, const char* driver_name, void* existing, void* layer_srs);
  // The layer creation options (NAME=VALUE) the driver gets by default.
  std::vector<std::string> layer_defaults(const char* driver_name) const;
  bool add_own_fields();  // ID and ELEV where the layer lacks them

  bool index_early();  // a new GeoPackage layer's spatial index; false after a message
  bool commit();
  bool fail(const char* reason);  // reports once; returns false
  bool io_failed(std::string* reason) const;

  void* dataset_ = nullptr;  // GDALDatasetH
  void* layer_ = nullptr;    // OGRLayerH
  void* feature_ = nullptr;  // OGRFeatureH, reused for every polyline
  std::string path_;         // where GDAL writes
  std::string name_;         // the output's own name, for messages
  std::string layer_name_;
  OgrLonLat to_lonlat_;
  bool reproject_ = false;
  bool check_lonlat_ = false;  // GeoJSON without a known system
  bool in_transaction_ = false;
  bool transacted_ = false;  // a transaction was begun: undoing is the rollback's alone
  bool container_ = false;
  bool made_layer_ = false;   // in a container: the layer is this run's own
  bool found_layer_ = false;  // in a container: a layer of that name was there
  bool to_stdout_ = false;
  bool reported_ = false;
  int id_field_ = 0, elev_field_ = 1;
  int64_t in_batch_ = 0;
  int64_t next_id_ = 1;
  std::size_t failures_seen_ = 0;  // checked-file failures when opened
  std::vector<double> scratch_;    // reprojected copy of one polyline
  std::vector<double> apart_;      // one polyline's x, then y, then z
  bool measured_ = false;
  bool multi_ = false;                                       // MultiLineString features
  const std::vector<std::string>* layer_options_ = nullptr;  // -lco
  bool index_at_first_ = false;  // index_early() before the first feature
  const AttributeRows* rows_ = nullptr;
  // Per field after ID and ELEV: its index in the layer, and whether it is
  // copied as GDAL holds it (the source is a layer and the types agree) or
  // set from its value.
  std::vector<int> out_index_;  // -1: the input's own ID or ELEV
  std::vector<bool> raw_;
  // The input's own ID and ELEV (indices into rows_, -1: none) and their
  // values for the next feature (null: the record number, the highest z).
  int id_from_ = -1, elev_from_ = -1;
  FieldValue own_id_, own_elev_;
  Utf8Text text_;  // the rows' text as UTF-8
};
