#!/usr/bin/env python3
# Writes console/AboutLogo.cpp from console/resources/about-logo.jpg, so the
# logo travels inside the program and needs no file beside it.
import pathlib

here = pathlib.Path(__file__).resolve().parent
data = (here / "about-logo.jpg").read_bytes()
rows = ["    " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + "," for i in range(0, len(data), 16)]
source = """// Generated from console/resources/about-logo.jpg (120 x 150 pixels, the
// product's own logo: rising price bars under the initials). Regenerate with
// console/resources/embed-logo.py after changing the picture.
#include "console/AboutLogo.h"

namespace kelv {
namespace {

const unsigned char kLogo[] = {
%s
};

}  // namespace

std::span<const unsigned char> AboutLogoJpeg() { return kLogo; }

}  // namespace kelv
""" % "\n".join(rows)
(here.parent / "AboutLogo.cpp").write_text(source)
