/* The process floor: what the dynamic loader and C library start-up cost. */
int main(void)
{
    return 0;
}
