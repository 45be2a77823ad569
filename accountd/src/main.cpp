// accountd: the account service.

#include "service.hpp"

int main() {
    return accountd::run_process(accountd::ServiceBindings{});
}
