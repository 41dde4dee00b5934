// The web page's file tree, built into the program: the page template
// html/usage.html and its assets below static/ (stylesheets, fonts, icons,
// images and the chart script). Immutable; safe for concurrent use.
#pragma once

#include "util/embedded_fs.h"

namespace nalu::web {

const EmbeddedFS& Files();

}  // namespace nalu::web
