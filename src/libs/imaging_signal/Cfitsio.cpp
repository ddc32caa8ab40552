/*
 * Loads the FITS library at run time and hands out a table of its functions. The first request
 * opens the library and looks up every function; the outcome, success or failure, is kept for all
 * later requests. Cfitsio needs an earlier successful OpenCfitsio, because it aborts when there is
 * no table.
 */
#include "Cfitsio.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>

namespace Qel::Image::Variety {

namespace {

// Either calls is set, with every pointer found, or why tells what failed.
struct Opened {
    std::optional<CfitsioCalls> calls;
    std::string why;
};

// Each function of the table by its name in the library; false at the first missing.
template <typename F> bool Find(void* library, const char* name, F& function, std::string& why)
{
    // F comes from the table member, so the untyped address gets the signature that fitsio.h
    // declares.
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function)
        why = std::string(SPECTREL_CFITSIO_LIBRARY " has no ") + name;
    return function != nullptr;
}

Opened Open()
{
    Opened opened;
    // Kept open for the life of the process, as a linked library is.
    void* library = dlopen(SPECTREL_CFITSIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        opened.why = error ? error : SPECTREL_CFITSIO_LIBRARY " cannot be opened";
        return opened;
    }
    CfitsioCalls c{};
    std::string& why = opened.why;
    // The && chain stops at the first missing name, so why names that one and the partly filled
    // table is discarded.
    if (Find(library, "ffcmsg", c.ffcmsg, why) && Find(library, "ffclos", c.ffclos, why)
        && Find(library, "ffcrim", c.ffcrim, why) && Find(library, "ffimem", c.ffimem, why)
        && Find(library, "ffflus", c.ffflus, why) && Find(library, "ffgerr", c.ffgerr, why)
        && Find(library, "ffghsp", c.ffghsp, why) && Find(library, "ffghadll", c.ffghadll, why)
        && Find(library, "ffgiprll", c.ffgiprll, why)
        && Find(library, "fits_is_compressed_image", c.fits_is_compressed_image, why)
        && Find(library, "ffmahd", c.ffmahd, why) && Find(library, "ffomem", c.ffomem, why)
        && Find(library, "ffgky", c.ffgky, why) && Find(library, "ffgpxvll", c.ffgpxvll, why)
        && Find(library, "ffgrec", c.ffgrec, why) && Find(library, "ffpscl", c.ffpscl, why)
        && Find(library, "ffppr", c.ffppr, why) && Find(library, "ffpkyd", c.ffpkyd, why)
        && Find(library, "ffpkyj", c.ffpkyj, why) && Find(library, "ffprec", c.ffprec, why))
        opened.calls = c;
    return opened;
}

const Opened& Library()
{
    // Initialised once even when threads race here; a failed load is not tried again.
    static const Opened opened = Open();
    return opened;
}

} // namespace

const CfitsioCalls* OpenCfitsio(std::string* why)
{
    const Opened& opened = Library();
    if (!opened.calls && why)
        *why = opened.why;
    // Points into the static result, so callers may keep it but must not free it.
    return opened.calls ? &*opened.calls : nullptr;
}

const CfitsioCalls& Cfitsio()
{
    const CfitsioCalls* calls = OpenCfitsio();
    if (!calls)
        std::abort(); // callers open it first and refuse without it
    return *calls;
}

} // namespace Qel::Image::Variety
