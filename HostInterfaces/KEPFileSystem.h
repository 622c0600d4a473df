// The host's file-system services that the module and its tools share.
#ifndef KEP_FILE_SYSTEM_H
#define KEP_FILE_SYSTEM_H

#include <string>

#include "KEPSystemTypes.h"

// The file that `path` names once its symbolic links are followed: `path` itself when it is not
// a link, otherwise the end of its chain of links, a relative link text read from the
// directory of its link. The text is joined to that directory's path unchanged (not
// shortened at ".."), so the system resolves it from where the link really is. The end need
// not exist: a dangling link is written through by creating the file it names, as a shell's
// redirection does. False (errno set) for a loop or a chain too long, or an unreadable link.
// Writers use it to replace a file that a link names while the link stays.
KEP_HOST_API bool KEPFollowLinks(const char* path, std::string& target);

#endif
