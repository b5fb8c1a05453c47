// The model checker's pthread.h lacks much of what libstdc++'s POSIX thread layer
// declares: the headers under check use that layer for nothing the models here do not
// replace (<mutex>, <condition_variable>), so they get its single-threaded form.
#include <bits/gthr-single.h>
