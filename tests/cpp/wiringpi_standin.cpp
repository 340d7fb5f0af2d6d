// A stand-in for the wiringPi library with the six operations and no GPIO,
// so that the wiringpi backend is built and linked on machines without the
// library.  Its setup fails as the library's does without GPIO: it ends the
// process unless the environment has WIRINGPI_CODES, and returns -1 if so.
#include <cstdio>
#include <cstdlib>

extern "C" {
int wiringPiSetupPhys(void)
{
    if (std::getenv("WIRINGPI_CODES") == nullptr) {
        std::fputs("wiringpi stand-in: no GPIO, and WIRINGPI_CODES is not set: exiting\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    return -1;
}
void pinMode(int, int) {}
void pullUpDnControl(int, int) {}
void digitalWrite(int, int) {}
int digitalRead(int)
{
    return 0;
}
void delayMicroseconds(unsigned int) {}
}
