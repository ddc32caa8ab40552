// A library's thread-local block, made for each thread on its first use when
// the library is opened after the thread started (dynamic TLS).
thread_local char block[24];

extern "C" char* TouchBlock()
{
    block[0] = 1;
    return block;
}
