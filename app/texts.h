// The program's own texts, as Windows-1252 bytes ("\xE7" is "ç", "\xE3"
// is "ã"). They are converted to Unicode only where a widget shows them.
#pragma once

namespace app {

inline constexpr char kWindowCaption[] = "Atualiza Merkalo";
inline constexpr char kInitialStatus[] = "Atualiza\xE7\xE3o Merkalo";
inline constexpr char kButtonCaption[] = "Atualizar";
inline constexpr char kClosingMessage[] = "Processo Encerrado !!";

// The update log, written to the current working directory.
inline constexpr char kLogFileName[] = "_LogTavrolin.txt";

}  // namespace app
