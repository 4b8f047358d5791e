// An include hidden behind a comment on its own line.
/**/#include "host/session.h"
