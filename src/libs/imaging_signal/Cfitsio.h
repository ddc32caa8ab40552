#pragma once

#include <fitsio.h>

#include <string>

namespace Qel::Image::Variety {

// The cfitsio functions that FITS reading and writing call, from the library
// opened the first time one is asked for: linked, cfitsio and the 26
// libraries of its network readers would load at every start of both
// programs (about 10 ms of the command's 24). Members are named as the
// library's own functions, so fitsio.h's long names call them:
// Cfitsio().fits_open_memfile(...) is the library's ffomem.
struct CfitsioCalls {
    decltype(&::ffcmsg) ffcmsg;
    decltype(&::ffclos) ffclos;
    decltype(&::ffcrim) ffcrim;
    decltype(&::ffimem) ffimem;
    decltype(&::ffflus) ffflus;
    decltype(&::ffgerr) ffgerr;
    decltype(&::ffghsp) ffghsp;
    decltype(&::ffghadll) ffghadll;
    decltype(&::ffgiprll) ffgiprll;
    decltype(&::fits_is_compressed_image) fits_is_compressed_image;
    decltype(&::ffmahd) ffmahd;
    decltype(&::ffomem) ffomem;
    decltype(&::ffgky) ffgky;
    decltype(&::ffgpxvll) ffgpxvll;
    decltype(&::ffgrec) ffgrec;
    decltype(&::ffpscl) ffpscl;
    decltype(&::ffppr) ffppr;
    decltype(&::ffpkyd) ffpkyd;
    decltype(&::ffpkyj) ffpkyj;
    decltype(&::ffprec) ffprec;
};

// The library's functions, opened once (thread-safe); null when it cannot
// be opened, with why in `*why` when given.
const CfitsioCalls* OpenCfitsio(std::string* why = nullptr);

// The functions of a library already opened (OpenCfitsio gave them).
const CfitsioCalls& Cfitsio();

} // namespace Qel::Image::Variety
