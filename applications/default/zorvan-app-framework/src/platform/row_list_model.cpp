// The row list model's routine is a template in its header; this file gives its meta-object
// a home.
#include "platform/row_list_model.hpp"
