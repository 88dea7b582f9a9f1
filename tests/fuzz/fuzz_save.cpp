// The save and load endpoints: a file name and contents from arbitrary bytes.
// Names that ask for a PDF come without contents, so nothing is rendered.

#include "fuzzsupport.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "web/fileendpoints.h"

#include <cstdlib>

namespace {

// A line break would end the header early and let the rest become headers of
// its own; a NUL byte cuts the value short.
bool breaksHeader(const QByteArray &value)
{
    return value.contains('\r') || value.contains('\n') || value.contains('\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::ensureApplication();

    HttpRequestData req;
    fuzzsupport::buildRequest(data, size, req);
    const bool load = req.path.contains("loadFile.html");

    HttpRequest request(req);
    const ParameterMap params = request.getParameterMap();
    HttpResponse response;

    if (load) {
        fileendpoints::load(request, response);
    } else {
        if (params.value("filename").contains(".pdf") && params.contains("fileContent"))
            return 0;
        fileendpoints::save(request, response, params, nullptr);
        const QByteArray filename = params.value("filename");
        if ((filename.contains('\r') || filename.contains('\n') || filename.contains('\0'))
            && (response.status() != 400 || response.hasHeader("Content-Disposition")))
            std::abort();
        if (response.status() == 200 && response.body() != params.value("fileContent"))
            std::abort();
    }

    for (const auto &[name, value] : response.headers())
        if (breaksHeader(name) || breaksHeader(value))
            std::abort();
    return 0;
}
