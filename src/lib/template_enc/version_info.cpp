// Stands in for the Windows version resource (file and product version
// 0.0.2007.815, text "0.0.20070815"): the shared library carries the
// version in its file name (libzq_template_enc.so.0.0.2007.815) and this
// text in a section of its own, read with `readelf -p .zq_version` or
// `strings`.
#include "zq_template_enc.h"

namespace {

__attribute__((used, section(".zq_version"))) const char kVersionText[] =
    "zq_template_enc FileVersion " ZQ_TEMPLATE_ENC_VERSION " ProductVersion " ZQ_TEMPLATE_ENC_VERSION
    " (" ZQ_TEMPLATE_ENC_VERSION_TEXT ")";

}  // namespace
