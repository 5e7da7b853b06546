/* A stand-in for an OpenMP runtime older than OpenMP 5.0, as libgomp.so.1
 * of GCC 8 and before: its version script (serial_libgomp.map) has
 * libgomp's older nodes and no OMP_5.0, so it has no
 * omp_pause_resource_all. It holds what the module imports from libgomp
 * (objdump -T), serially: a region runs its body once, on the caller, as
 * thread 0 of a team of 1. It counts the regions it ran, so that a host
 * can tell a kernel call that ran a region from one that ran alone. */

static unsigned long regions_run;
static int team_setting = 1;

void GOMP_parallel(void (*body)(void*), void* data, unsigned num_threads,
                   unsigned flags) {
  (void)num_threads;
  (void)flags;
  ++regions_run;
  body(data);
}

int omp_get_num_threads(void) { return 1; }
int omp_get_thread_num(void) { return 0; }
int omp_get_max_threads(void) { return team_setting; }
void omp_set_num_threads(int num_threads) { team_setting = num_threads; }

unsigned long qkp_serial_libgomp_regions(void) { return regions_run; }
