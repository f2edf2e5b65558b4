#pragma once

// Every text this program shows or sends, in one place.

namespace halvorn::rawproc::texts {

inline constexpr char kUsage[] =
    "usage: halvorn-rawproc probe|orientation|preview|decode <file> [keys]";
inline constexpr char kNoFile[] = "{}: не сказано, какой файл";
inline constexpr char kUnknownCommand[] = "незнакомая команда {}";
inline constexpr char kEmptyRequest[] = "пустой запрос";
inline constexpr char kFileUnreadable[] = "{}: {}";

inline constexpr char kDemosaicWithoutName[] = "--demosaic без имени";
inline constexpr char kUnknownDemosaic[] = "незнакомый демозаик {}";
inline constexpr char kRepairWithoutName[] = "--repair без имени";
inline constexpr char kUnknownRepair[] = "незнакомая починка {}";
inline constexpr char kMasterWithoutFile[] = "--master без файла";
inline constexpr char kHotWithoutFile[] = "--hot без файла";
inline constexpr char kUnknownKey[] = "незнакомый ключ {}";

// The line a deliberate crash leaves on standard error.
inline constexpr char kCrashTest[] = "halvorn-rawproc: crash-test: ending abruptly on request\n";

}  // namespace halvorn::rawproc::texts
