#include "server/app_handle.hpp"
