// The texts the schema layer shows the operator or raises as its own
// errors, as Windows-1252 bytes ("\xE3" is "ã"). The engine's texts live in
// engine/result.cpp; the program's own in app/texts.h.
#pragma once

#include <string>

namespace schema {

// ---- Messages of the table scripts -----------------------------------------

// A missing table has no table script `script` (".T.txt").
inline std::string MissingScriptMessage(const std::string& script) {
  return "Tabela " + script + " n\xE3o existe. Copiar a tabela !!";
}

// Index script `script` (".T-idx1.txt") was run.
inline std::string IndexCreatedMessage(const std::string& script) {
  return "Indice criado : " + script;
}

// ---- EDatabaseError texts ---------------------------------------------------

// Adding a field to a table that is not open / not open exclusively.
inline constexpr char kTableMustBeOpen[] = "A tabela precisa estar aberta";
inline constexpr char kTableMustBeExclusive[] = "A tabela precisa estar aberta em modo Exclusivo";

// A setting that needs a closed table changed while component `component`
// has it open.
inline std::string OpenDatasetText(const std::string& component) {
  return component + ": Cannot perform this operation on an open dataset";
}

// No field of the table open in `component` is named `field`.
inline std::string FieldNotFoundText(const std::string& component, const std::string& field) {
  return component + ": Field '" + field + "' not found";
}

// A statement holds the parameter marker ":NAME" and no value is given.
inline std::string NoParameterValueText(const std::string& name) {
  return "No value for parameter '" + name + "'";
}

}  // namespace schema
