/*
 * Holds every user-visible text as a format string that run.cpp and the other console code fill
 * through fmt::runtime, so placeholder counts are checked only when a text is formatted and must
 * match the callers' arguments. Texts grouped as command line, inputs and run are fatal messages:
 * fatal adds the program prefix and the newline, so they carry neither. Console lines and the
 * frame-count, summary, restored and hole lines end in their own newline, because say writes them
 * as given. Progress texts begin with a carriage return so each update overwrites the last.
 */
#pragma once

// Every text the stacker shows a user, kept together so they can be audited
// against each other. The fatal ones are printed as "halvorn: {}\n".
namespace halvorn::cli::texts {

inline constexpr const char* version_line = "halvorn 1.17.1\n";

// Printed whole, on standard output for help and on standard error when input is missing.
inline constexpr const char* help_body =
    "Halvorn — стекер звёздных трейлов, командная строка.\n"
    "\n"
    "    halvorn <папка|файлы…> -o <файл> [ключи]\n"
    "\n"
    "Куда и что:\n"
    "  -o, --out <файл>      куда писать результат; формат берётся из расширения\n"
    "                        (.jpg .jpeg .png .tif .tiff .psd)\n"
    "  -q, --quality <1..100>  качество JPEG (по умолчанию 93)\n"
    "      --depth <8|16>    глубина PNG, TIFF и PSD (по умолчанию 16)\n"
    "\n"
    "Как складывать:\n"
    "  -m, --mode <режим>    lighten (по умолчанию), comet, javelin, average\n"
    "      --tail <кадров>   длина хвоста кометы; по умолчанию вся серия\n"
    "      --reverse         комета летит в другую сторону\n"
    "      --horizon <0..1>  усреднить землю ниже этой доли высоты кадра\n"
    "      --restore         восстановить пропущенные кадры: где по времени съёмки\n"
    "                        кадра не хватает, он получается переносом соседа по\n"
    "                        измеренному полю сдвигов неба\n"
    "\n"
    "Проявка результата (нули — камерный вид):\n"
    "      --ev <ступени>    экспозиция, ±\n"
    "      --contrast <-1..1>\n"
    "      --warmth <-1..1>  теплее (+) или холоднее (−)\n"
    "      --tint <-1..1>    к пурпурному (+) или к зелёному (−)\n"
    "      --raw             серия из сырых кадров: у контраста своя кривая\n"
    "\n"
    "Прочее:\n"
    "      --in-process      декодировать RAW в своём процессе, как до 1.15.5:\n"
    "                        битый файл тогда может унести всю работу, и на\n"
    "                        крупных кадрах это ещё и вдвое медленнее\n"
    "      --quiet           без строки хода\n"
    "  -h, --help            эта справка\n"
    "  -V, --version         версия\n"
    "\n"
    "Дарков, вырезания следов, кисти и роликов здесь нет: это работа глазами, и\n"
    "место ей в окне приложения.\n";

// Command line.
inline constexpr const char* quality_parse = "--quality ждёт число от 1 до 100";
inline constexpr const char* quality_range = "--quality вне 1..100";
inline constexpr const char* depth_parse = "--depth ждёт 8 или 16";
inline constexpr const char* depth_range = "--depth бывает 8 или 16";
// Takes the rejected mode word.
inline constexpr const char* unknown_mode = "незнакомый режим {}";
inline constexpr const char* tail_parse = "--tail ждёт число кадров";
inline constexpr const char* horizon_parse = "--horizon ждёт долю высоты, 0..1";
inline constexpr const char* horizon_range = "--horizon вне 0..1";
inline constexpr const char* ev_parse = "--ev ждёт число ступеней";
inline constexpr const char* contrast_parse = "--contrast ждёт число от -1 до 1";
inline constexpr const char* warmth_parse = "--warmth ждёт число от -1 до 1";
inline constexpr const char* tint_parse = "--tint ждёт число от -1 до 1";
// Takes the option name that lacks its value.
inline constexpr const char* missing_value = "у ключа {} нет значения";
inline constexpr const char* unknown_option = "незнакомый ключ {}";
inline constexpr const char* no_output = "не сказано, куда писать: -o <файл>";
// Takes the output extension that matched no format.
inline constexpr const char* unknown_format =
    "по расширению «{}» формат не узнан: бывают jpg, png, tif, psd";
inline constexpr const char* no_folder = "папки нет: {}";
inline constexpr const char* not_regular_file = "это не обычный файл";

// Inputs.
inline constexpr const char* folder_unreadable = "папка не читается: {}";
// Distinct from nothing_recognised: the first means the list held no files, the second that files
// were listed but none was recognised as a frame.
inline constexpr const char* empty_list = "в списке нет ни одного файла";
inline constexpr const char* nothing_recognised = "ни одного кадра не опознано";
// Takes the input path that the output would overwrite.
inline constexpr const char* output_is_input = "не пишу поверх входного файла: {}";

// Run.
inline constexpr const char* stack_failed = "сложение не вышло: {}";
// Filled with the shown output path and the writer's error text; write_failed gets only the error
// text.
inline constexpr const char* cannot_create = "не пишется {}: {}";
inline constexpr const char* write_failed = "не записалось: {}";
// Both RAW notes begin with a comma and fill the last placeholder of frame_count; with no RAW
// frames the note is empty and the line ends at the mode.
inline constexpr const char* raw_in_helper = ", RAW отдельным процессом";
inline constexpr const char* raw_in_process = ", RAW в своём процессе";

// Console lines.
inline constexpr const char* seconds_left = "{} с";
// Minutes with seconds, then hours with minutes, for longer remaining times.
inline constexpr const char* minutes_left = "{} мин {} с";
inline constexpr const char* hours_left = "{} ч {} мин";
// Filled with the recognised count, the unrecognised count, the mode word and the RAW note.
inline constexpr const char* frame_count = "кадров: {} (не опознано: {}), режим: {}{}\n";
// Takes frames stacked, the series total, frames skipped, elapsed seconds to one decimal and the
// output path.
inline constexpr const char* summary = "сложено {} из {}, пропущено {}, за {:.1f} с → {}\n";
// The second value is the sky motion length at the frame centre, to two decimals.
inline constexpr const char* restored =
    "восстановлено кадров: {}; небо едет на {:.2f} px за шаг съёмки\n";
inline constexpr const char* hole_left =
    "провал после кадра {} не заполняю: он дольше самой ночи (пропущено кадров: {})\n";
// Frame number, total and remaining time, with no newline, so the next update overwrites it.
inline constexpr const char* progress = "\rкадр {}/{}  осталось ~{}";
// Overwrites the progress line and ends it, so the next progress update starts on a fresh line.
inline constexpr const char* frame_skipped = "\rкадр {} пропущен: {}\n";
// Percentage while the restorer measures sky motion; run ends this line with a newline once it has
// printed.
inline constexpr const char* measuring = "\rмеряю ход неба: {} %";

// Restoring refused, one per core::RefusalCode.
inline constexpr const char* refusal_no_capture_times =
    "восстанавливать не по чему: у кадров нет времени съёмки";
// The refusal texts carry no newline; run appends it.
inline constexpr const char* refusal_no_gaps =
    "восстанавливать нечего: провалов по времени съёмки не нашлось";
inline constexpr const char* refusal_unreliable_motion =
    "восстанавливать не стал: ход неба не мерится надёжно — горячие пиксели или облака "
    "перебивают звёзды";

}  // namespace halvorn::cli::texts
