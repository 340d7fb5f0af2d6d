// A stand-in for the wiringPi library with the six operations and no GPIO,
// so that the wiringpi backend is built and linked on machines without the
// library; its setup fails as the library's does without GPIO.
extern "C" {
int wiringPiSetupPhys(void)
{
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
