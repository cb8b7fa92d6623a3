// The program's own texts, as Windows-1252 bytes ("\xE7" is "ç", "\xE3"
// is "ã"). They are converted to Unicode only where a widget or a terminal
// shows them. The schema layer's texts (table scripts, the table
// component's errors) are in schema/texts.h, the engine's in
// engine/result.cpp.
#pragma once

#include <string>
#include <string_view>

namespace app {

// ---- The window ------------------------------------------------------------

inline constexpr char kWindowCaption[] = "Atualiza Merkalo";
inline constexpr char kInitialStatus[] = "Atualiza\xE7\xE3o Merkalo";
inline constexpr char kButtonCaption[] = "Atualizar";
inline constexpr char kClosingMessage[] = "Processo Encerrado !!";
// The title of the folder dialog that asks for the database folder when the
// program's own folder holds no definition file.
inline constexpr char kChooseDatabaseTitle[] =
    "Escolha a pasta do banco de dados (com _CamposAtualizacaoMerkalo.csv)";

// The password box's text for table `table`; `attempt` above 0 says the
// last password was wrong.
inline std::string PasswordBoxText(const std::string& table, int attempt) {
  const std::string lead = attempt > 0 ? "Senha incorreta para a tabela " + table + "."
                                       : "A tabela " + table + " est\xE1 protegida por senha.";
  return lead + "\rDigite a senha:";
}

// ---- The update log ----------------------------------------------------------

// The log's name, in the current working directory.
inline constexpr char kLogFileName[] = "_LogTavrolin.txt";

// The entry of a definition line whose field was already as asked.
inline std::string UnchangedLogEntry(const std::string& table, const std::string& field) {
  // One of these a line: built in place.
  static constexpr std::string_view kBefore = "Sem Altera\xE7\xE3o - Tabela ",
                                    kBetween = " / Campo ";
  std::string entry;
  entry.reserve(kBefore.size() + table.size() + kBetween.size() + field.size());
  return entry.append(kBefore).append(table).append(kBetween).append(field);
}

// The entry of a line that changed field `field`.
inline std::string ChangedLogEntry(const std::string& table, const std::string& field) {
  return "** ALTERADA Tabela " + table + " / Campo " + field;
}

// The entry of a line that added field `field`.
inline std::string AddedLogEntry(const std::string& table, const std::string& field) {
  return "** INCLUIDO Campo " + field + " na Tabela " + table;
}

// ---- Messages and errors of the run -------------------------------------------

// An add or change of `field` failed with `message`.
inline std::string FieldErrorMessage(const std::string& field, const std::string& table,
                                     const std::string& message) {
  return "Erro ao Criar Campo " + field + " da tabela " + table + "\r\r" + message;
}

// A definition line names a table outside the database folder.
inline std::string TableNameOutsideText(const std::string& table) {
  return "Invalid table name '" + table + "': a table name must not name another folder";
}

// The text of the error display: `message` with a "." appended unless it is
// empty or its last byte sorts at or before "." (a full stop, "!", ")", ...).
// The terminal program prints the same text after "error: ".
inline std::string ErrorDisplayText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace app
