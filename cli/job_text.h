#pragma once

// The per-picture routine (funciones/trabajo.h) as the tool's commands
// name it, and the lines the tool writes about one picture's work.

#include "funciones/auto/parametros_auto.h"
#include "funciones/trabajo.h"

#include <QString>

namespace cli {

using funciones::BeforeWork;
using funciones::check_format_holds;
using funciones::check_memory;
using funciones::check_not_the_input;
using funciones::check_output_path;
using funciones::check_parameters;
using funciones::check_suggestion_memory;
using funciones::default_clip;
using funciones::estimated_peak_bytes;
using funciones::have_writer;
using funciones::ImageInfo;
using funciones::JobResult;
using funciones::output_extension;
using funciones::OutputName;
using funciones::process;
using funciones::processing_of;
using funciones::read_input;
using funciones::RestoreParams;
using funciones::result_layout;
using funciones::run_one;
using funciones::sample_type_name;
using funciones::VeilDone;
using funciones::Work;
using funciones::write_output;

// "'IN' holds N frames; only the first is processed".
[[nodiscard]] QString frames_note(const QString &input, int frames);

// "p 0.32, q 0.28, K 0.07 (mode field: blur p 0.30 c 0.099, noise 0.28, JPEG)", or
// "not restored (mode none: no blur found, noise 0.28)": the suggestion, its mode and
// what it rests on, for one line of a report.
[[nodiscard]] QString suggestion_text(const funciones::ParameterSuggestion &s);

} // namespace cli
