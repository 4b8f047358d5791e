// An include split over two lines by a line splice.
#\
include "host/session.h"
