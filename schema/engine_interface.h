// The database-engine surface the update run is written against: a table
// component (TTable), the five engine calls used for restructuring, and the one check step that
// turns an engine result into an exception. Everything here runs on the caller's thread; none of it
// is thread-safe. Text is 8-bit (Windows-1252) throughout, except where a member says it is in the
// table's code page: the names in field descriptors, as the table stores them.
//
// Table component states:
//
//     closed --Open()--> open (shared or exclusive, as Exclusive() said)
//       ^                   |
//       +-----Close()-------+
//
// TableName and Exclusive may only change while closed; DatabaseName may be
// set to the value it already has at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/format/collation.h"
#include "engine/result.h"
#include "engine/table/family.h"

namespace engine {
class FileSystem;
}

namespace schema {

// The program's own database errors (preconditions, component misuse).
// what() is exactly the text the operator sees.
class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}
};

// An error reported by the engine: its code and the engine's message text.
class EDBEngineError : public EDatabaseError {
 public:
  EDBEngineError(engine::Code code, const std::string& message)
      : EDatabaseError(message), code_(code) {}
  engine::Code code() const { return code_; }

 private:
  engine::Code code_;
};

// The check step after every engine call: throws EDBEngineError unless ok.
void Check(const engine::Result& result);

// ---- Engine calls used by field restructuring ----------------------------

using DBIResult = engine::Result;

struct DbiCursor;    // an open table, owned by its TTable
struct DbiDatabase;  // a database folder, owned by the TTable that handed it out
using hDBICur = DbiCursor*;
using hDBIDb = DbiDatabase*;

constexpr std::uint32_t curXLTMODE = 0x50005;
constexpr std::uint32_t xltNONE = 0;
constexpr std::uint32_t objDATABASE = 4;

// One field descriptor; only the members the program sets and reads.
struct FLDDesc {
  std::uint16_t iFldNum;      // 1-based field number
  char szName[32];            // NUL-terminated field name, in the table's code page
  std::uint16_t iFldType;     // physical Paradox type code (0x101 Alpha, ...)
  std::uint16_t iSubType;     // engine sub-type, 0 for none
  std::int16_t iUnits1;       // Alpha/Bytes length, blob in-record length, BCD precision
  std::int16_t iUnits2;       // BCD decimal places
  std::uint16_t iOffset;      // byte offset of the field in the record
  std::uint16_t iLen;         // bytes of the field in the record
  std::uint16_t iNullOffset;  // unused, 0
  std::uint16_t efldvVchk;    // unused, 0
  std::uint16_t efldrRights;  // unused, 0
};

enum CROpType : std::uint32_t { crNOOP = 0, crADD = 1, crCOPY = 2, crMODIFY = 3, crDROP = 4 };

struct CURProps {
  char szName[261];      // table name
  char szTableType[32];  // "PARADOX"
  std::uint16_t iFields;
  std::uint16_t iRecSize;
  std::uint16_t iCodePage;  // code page of the table's names and text (engine::TextCodePage)
};

struct CRTblDesc {
  char szTblName[261];  // table name without folder
  char szTblType[32];   // table type text from the cursor's properties
  std::uint16_t iFldCount;
  CROpType* pecrFldOp;  // one operation per descriptor
  FLDDesc* pfldDesc;    // the complete new field list
};

DBIResult DbiSetProp(hDBICur cursor, std::uint32_t property, std::uint32_t value);
DBIResult DbiGetCursorProps(hDBICur cursor, CURProps* props);
// Fills `descs` with the cursor's FieldCount descriptors (physical types when
// the cursor's translation mode is xltNONE).
DBIResult DbiGetFieldDescs(hDBICur cursor, FLDDesc* descs);
DBIResult DbiGetObjFromObj(hDBICur cursor, std::uint32_t object_type, hDBIDb* out);
// Rewrites the table named in `desc` (which must not be open) to the field
// list it gives, keeping its records. Only count 1, no save-as, no
// key-violation and no problems table, and analyse_only false are supported.
DBIResult DbiDoRestructure(hDBIDb db, std::uint16_t count, CRTblDesc* desc, const char* save_as,
                           const char* key_viol_name, const char* problems_name, bool analyse_only);

// ---- Table component -------------------------------------------------------

// A field object of an open table.
struct TField {
  std::string FieldName;   // Windows-1252 ("?" for a character it lacks)
  std::string StoredName;  // the name as the table stores it, in its code page
  int Size = 0;  // declared length (Alpha, Bytes), in-record length (blobs), decimals (BCD), else 0
  int Index = 0;                   // 0-based position
  std::uint16_t PhysicalType = 0;  // physical Paradox type code
};

class TTable {
 public:
  // `name` is the component's name, used in its error texts ("Table1: ...").
  explicit TTable(std::string name = "Table1");
  ~TTable();
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  const std::string& Name() const { return name_; }

  // A folder path; the folder is the database. Setting the value it already
  // has does nothing, even while open; another value while open throws.
  void SetDatabaseName(const std::string& folder);
  const std::string& DatabaseName() const { return database_name_; }

  // The table's name without extension (".db" is added), or with it.
  // Throws EDatabaseError while open.
  void SetTableName(const std::string& name);
  const std::string& TableName() const { return table_name_; }

  // Throws EDatabaseError while open.
  void SetExclusive(bool exclusive);
  bool Exclusive() const { return exclusive_; }

  // Password tried first for an encrypted table (empty: none known).
  void SetPassword(const std::string& password) { password_ = password; }

  // Opens the table named TableName in DatabaseName (the file is found
  // whatever the case of its name), exclusively when Exclusive is set.
  // Does nothing when already open. An encrypted table is opened with the
  // first password that fits: SetPassword's, then the session's, then
  // those RequestPassword (schema/messages.h) gives, asked again after
  // each wrong one. A password that the operator gave and that fits joins
  // the session. Throws EDBEngineError (for example "Table is busy.",
  // "Table does not exist.", or the password error of the first try when
  // the operator gives up). With `seen`, the first try starts from that
  // look at the table's family (engine::Table::Open), taken by the caller
  // just before with nothing changed since.
  void Open(const engine::FamilyLook* seen = nullptr);
  // Does nothing when closed.
  void Close();
  bool Active() const { return cursor_ != nullptr; }
  // True while open and the table's file is still the one opened (not
  // removed, nothing renamed over it).
  bool OpenFileInPlace() const;
  // Whether OpenFileInPlace can ever be true of the open table: false on
  // file systems whose file identities cannot be trusted (FUSE, network
  // file systems, overlayfs), where the table is opened again for each use.
  // Requires: Active().
  bool OpenFileTracked() const;

  // Exchanges what the two components have open, or that they are closed:
  // table name, exclusive setting, the open table, its fields and database
  // handle. Names, database folders and passwords to try stay where they
  // are. Throws EDatabaseError when their database folders differ.
  void ExchangeOpenTable(TTable& other);

  // Requires: Active().
  int FieldCount() const;
  const TField& Fields(int index) const;
  // The code page of the table's names and text.
  std::uint16_t CodePage() const;
  // The table's sort order, whose letter case fold field names compare by
  // (valid until the table is closed).
  const engine::Collation& SortOrder() const;
  // The field whose stored name is the characters of `name` (Windows-1252),
  // letter case aside; throws EDatabaseError "Table1: Field 'X' not found".
  const TField& FieldByName(const std::string& name) const;
  // nullptr when closed.
  hDBICur Handle() const { return cursor_.get(); }

 private:
  std::string name_;
  std::string database_name_;
  std::string table_name_ = "CONDPAG.DB";
  std::string password_;
  bool exclusive_ = false;
  std::unique_ptr<DbiCursor> cursor_;
  std::unique_ptr<DbiDatabase> database_;  // handed out by DbiGetObjFromObj; outlives Close()
  std::vector<TField> fields_;
};

// Whether table `table` (its name without extension) has its .DB in
// `folder`, found by the rule TTable::Open finds it by (engine::FindFamily:
// any letter case). A name the engine refuses, and a folder that does not
// exist, count as no table; two files of the family whose names differ only
// in case count as a table (opening it then names both). Throws
// EDBEngineError when the folder cannot be listed. With `seen`, when the
// table is there, *seen gets the look that found it, for TTable::Open.
bool TableFileExists(const std::string& folder, const std::string& table,
                     engine::FamilyLook* seen = nullptr);

// ---- Session ---------------------------------------------------------------

// The passwords that opened encrypted tables, tried for every encrypted
// table before the operator is asked (TTable::Open adds each one that
// fits). Process-wide, so that the operator is asked once per run whichever
// table component opens the table; the update run clears them when it
// starts and when it ends.
void ClearSessionPasswords();

}  // namespace schema
