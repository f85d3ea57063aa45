// A static file server over a folder on disk.
//
// Answers with the file server of file_server.h (index pages, redirects, ranges, content
// types, Last-Modified and date conditions, never a folder listing). The folder is looked
// up at every request, relative to the working folder when the path is relative; while it
// does not exist every request is answered 404.
//
// Nothing outside the folder is ever served: the request path is cleaned lexically, and
// each file is opened first and then checked by its real path, so a symbolic link (or a
// folder swapped for one) that leads out of the folder is answered 404 as if it were not
// there. Only regular files and folders are served (a device or a pipe is 404). A reply
// holds the bytes it sends (the whole file, or its ranges).
#pragma once

#include <string>

#include "platform/http/server.h"

namespace orvane::http {

// A handler serving the files below `root` ("./static/").
Handler staticDirHandler(std::string root);

}  // namespace orvane::http
