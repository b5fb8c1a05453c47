// libstdc++'s atomic operations on shared_ptr rest on its own <atomic> internals, which
// clash with the model checker's <atomic>; the code under check uses none of them.
#pragma once
