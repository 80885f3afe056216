// MIME library of the mail libraries: parses a mail text into its header
// lines and its leaf body parts (decoded), and builds a mail text from header
// fields and body parts. Our own library in place of the maker's zqMimeLib,
// written over the common library's RFC 822 parser, decoders and encoders.
//
// Records are made of counted strings (zqGenTypes.h) and growable arrays;
// an all-zero record is empty; each record owns every buffer it points to
// and is released by its clear function. Texts are bytes (Windows-1252),
// never converted.
//
// Writing: header lines end with CR LF; a part's content is written as its
// Content-Transfer-Encoding says: "Base64" (any case) in lines of 60
// characters, "quoted-printable", else as it is ("7bit", "8bit", "binary");
// the CR LF before each delimiter line belongs to the delimiter, so a
// content is read back byte for byte. Boundaries are
// "__=_Part_<counter>_<time stamp>" (delimiter lines start with
// "--__=_Part_", which the AS1 sender looks for), checked against the
// contents.
//
// Module state: the last error text (zqMimeLastError) and the boundary
// counter; one caller thread at a time.
#pragma once

#include "zqGenTypes.h"

#if defined(_WIN32)
#define ZQMIME_API __declspec(dllexport)
#else
#define ZQMIME_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One header line: its name as written ("Content-Type") and its value,
// unfolded (line breaks of a folded value removed, the blanks kept).
typedef struct HeaderLine {
  Str name;
  Str value;
} HeaderLine;

typedef struct HeaderLineCollection {
  int count;
  HeaderLine* items;
  int capacity;
} HeaderLineCollection;

// One body part. Parsing: its own header lines and its decoded content.
// Building: its header lines, and the content written either from content
// or, when filePath is set, from that file read whole.
// decodeError (parsing) is 1 when the content could not be decoded as its
// Content-Transfer-Encoding says: content then holds the bytes as received.
typedef struct BodyPart {
  HeaderLineCollection headers;
  Str content;
  Str filePath;
  int decodeError;
} BodyPart;

typedef struct BodyPartCollection {
  int count;
  BodyPart* items;
  int capacity;
} BodyPartCollection;

// One mail. Header fields hold values without their name.
//  - From, Subject, ContentType, ContentDescription,
//    DispositionNotificationTo, Date, MessageID: parsing fills them from the
//    top-level header (empty when absent); building writes each one set.
//  - Recipients (building): the To value, addresses separated by ";" or ",",
//    written separated by ", ". To (parsing): the To value as received;
//    building writes it only when Recipients is empty.
//  - Headers: parsing: every top-level header line in order; building: the
//    other header lines, written after the fields and "MIME-Version".
//  - RawText: the mail text (input of parsing and of zqMimeSetHeaders);
//    zero bytes at its end are ignored.
//  - BodyParts: parsing: the leaf parts in order (one part for a mail that
//    is not multipart, with the top-level header lines); building: the parts.
typedef struct MailInfos {
  Str From;
  Str Recipients;
  Str Subject;
  Str To;
  HeaderLineCollection Headers;
  Str RawText;
  Str ContentType;
  Str ContentDescription;
  Str DispositionNotificationTo;
  Str Date;
  Str MessageID;
  BodyPartCollection BodyParts;
} MailInfos;

// Frees everything and zeroes the record.
ZQMIME_API void MailInfosClear(MailInfos* mail);

// Parses RawText: its Content-* fields count with or without a MIME-Version
// line (an entity unwrapped from a signed or encrypted mail has none). The
// header fields, Headers and BodyParts are replaced
// (the building fields Recipients is left alone). Returns 0; 1 when a part's
// content could not be decoded (its decodeError is set, everything else is
// filled); -1 when RawText is empty. Every text, whatever layer of a mail it
// is, is read under the common parser's bounds (RFC822_fixe_limites_entete,
// RFC822_PIECES_MAX): -2 when its header passes them (it is not read:
// the fields, Headers and BodyParts are emptied, as on -1), -3 when a
// part's or an embedded message's header passes them or it has too many
// parts (the fields and Headers are filled, BodyParts is empty).
ZQMIME_API int zqMimeParseMail(MailInfos* mail);

// The MIME text of the mail: the header fields ("Date" with the current
// local time when Date is empty), "MIME-Version: 1.0" unless Headers holds
// one, the other header lines, an empty line, then:
//  - with body parts: a multipart text; Content-Type (default
//    "multipart/mixed") gets a boundary parameter, unless the given
//    Content-Type already has one, which is then used; each part: its header
//    lines (those without value left out), an empty line and its content
//    encoded as its Content-Transfer-Encoding says;
//  - one part under a Content-Type that is not multipart/*: the part's
//    content is the body, encoded as its Content-Transfer-Encoding says,
//    and its header lines that the header lacks are added to it (a parsed
//    mail that is not multipart is made again the same);
//  - without body parts: nothing more.
// Field values are written as they are (a value may carry further header
// lines after a CR LF). The all-zero Str on failure (a part's file cannot
// be read, no memory): zqMimeLastError tells why.
ZQMIME_API Str zqMimeMakeMail(MailInfos mail);

// RawText with its top-level header completed from the header fields: a
// field that is set replaces the first header line of that name (any letter
// case; later lines of that name are dropped), or is added before the other
// lines. The body is kept byte for byte. The all-zero Str when RawText is
// empty.
ZQMIME_API Str zqMimeSetHeaders(MailInfos mail);

// Appends a header line (copies of the texts; null is taken as "").
ZQMIME_API void zqMimeAddHeader(HeaderLineCollection* headers, const char* name, const char* value);

// Appends a deep copy of the part.
ZQMIME_API void zqMimeAddBodyPart(MailInfos* mail, BodyPart part);

// A copy of the value of the first header line of that name (any letter
// case), released by the caller with StrClear; *found (when not null) is 1
// when such a line exists, else 0 (and the all-zero Str).
ZQMIME_API Str zqMimeGetHeaderValue(HeaderLineCollection headers, const char* name, int* found);

// A copy of a parameter of a header line ("filename" of
// "content-disposition", "name" of "content-type"; names in any letter
// case), quotes removed, released by the caller with StrClear; *found as
// above.
ZQMIME_API Str zqMimeGetHeaderParameterValue(HeaderLineCollection headers, const char* header,
                                             const char* parameter, int* found);

// Appends a deep copy of name and value; returns the new count.
ZQMIME_API int HeaderLineCollectionAdd(Str name, Str value, HeaderLineCollection* collection);
// Address of an item, or null when index is outside 0..count-1.
ZQMIME_API HeaderLine* HeaderLineCollectionItem(int index, HeaderLineCollection* collection);
ZQMIME_API void HeaderLineCollectionClear(HeaderLineCollection* collection);

// Appends a deep copy of the part; returns the new count.
ZQMIME_API int BodyPartCollectionAdd(BodyPart part, BodyPartCollection* collection);
// Address of an item (index from 0), or null when outside 0..count-1.
ZQMIME_API BodyPart* BodyPartCollectionItem(int index, BodyPartCollection* collection);
ZQMIME_API void BodyPartCollectionClear(BodyPartCollection* collection);

// Frees everything the part holds and zeroes it.
ZQMIME_API void BodyPartClear(BodyPart* part);

// Text of the last failure of zqMimeMakeMail ("" after a success); it
// belongs to the library until the next call.
ZQMIME_API const char* zqMimeLastError(void);

#ifdef __cplusplus
}
#endif
