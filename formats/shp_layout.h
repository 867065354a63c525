#pragma once
#include <cstdint>

// Byte layout of the shapefile main file (.shp), its index (.shx) and the
// dBase table (.dbf), shared by the reader and the writer. Offsets are in
// bytes; lengths stored in the files are in 16-bit words.
namespace shp_layout {

// Main and index file header; the index repeats the main header.
constexpr int32_t kFileCode = 9994;  // big-endian
constexpr int32_t kVersion = 1000;   // little-endian
constexpr int kHeaderBytes = 100;
constexpr int32_t kHeaderWords = kHeaderBytes / 2;
constexpr int kFileCodeAt = 0;
constexpr int kFileLengthAt = 24;  // big-endian, header included
constexpr int kVersionAt = 28;
constexpr int kShapeTypeAt = 32;
constexpr int kBoxAt = 36;     // Xmin, Ymin, Xmax, Ymax (doubles)
constexpr int kZRangeAt = 68;  // Zmin, Zmax
constexpr int kMRangeAt = 84;  // Mmin, Mmax

enum ShapeType : int32_t {
  kNullShape = 0,
  kPolyLine = 3,
  kPolygon = 5,
  kPolyLineZ = 13,
  kPolygonZ = 15,
  kPolyLineM = 23,
  kPolygonM = 25
};

// The shapes read: polylines and polygons, with or without Z or M.
inline bool is_polyline_type(int32_t type) {
  return type == kPolyLine || type == kPolygon || type == kPolyLineZ || type == kPolygonZ ||
         type == kPolyLineM || type == kPolygonM;
}
inline bool has_z(int32_t type) { return type == kPolyLineZ || type == kPolygonZ; }

// Record header: number from 1, then content length (both big-endian).
constexpr int kRecordHeaderBytes = 8;
constexpr int kRecordNumberAt = 0;
constexpr int kRecordLengthAt = 4;

// Content of a polyline or polygon record, from its shape type on; then
// the parts (4 bytes each), X and Y per point, Zmin, Zmax and Z per point
// (Z types), Mmin, Mmax and M per point.
constexpr int kContentTypeAt = 0;
constexpr int kContentBoxAt = 4;
constexpr int kNumPartsAt = 36;
constexpr int kNumPointsAt = 40;
constexpr int kPartsAt = 44;

// Index record: the main record's offset, then its content length, in
// 16-bit words (both big-endian).
constexpr int kIndexRecordBytes = 8;

// dBase table: a 32-byte head, one 32-byte descriptor per field, 0x0D;
// then the rows, each starting with its deletion flag; 0x1A ends the file.
constexpr int kDbfHeadBytes = 32;
constexpr unsigned char kDbfVersion = 3;          // byte 0
constexpr unsigned char kDbfDate[3] = {9, 9, 9};  // bytes 1 to 3: yy mm dd
constexpr int kDbfDateAt = 1;
constexpr int kDbfRecordCountAt = 4;    // little-endian 32 bits
constexpr int kDbfHeaderLengthAt = 8;   // little-endian 16 bits, all of it
constexpr int kDbfRecordLengthAt = 10;  // little-endian 16 bits
constexpr int kDbfLanguageAt = 29;
constexpr unsigned char kDbfLanguage = 0x57;
constexpr int kDbfFieldBytes = 32;
constexpr int kDbfFieldTypeAt = 11;  // in a descriptor, after the name
constexpr int kDbfFieldWidthAt = 16;
constexpr int kDbfFieldDecimalsAt = 17;
constexpr unsigned char kDbfHeaderEnd = 0x0D;
constexpr unsigned char kDbfNotDeleted = ' ';
constexpr unsigned char kDbfFileEnd = 0x1A;

}  // namespace shp_layout
