// The TCP/IP part of Winsock for the Microsoft-ABI build; the address records
// it names are declared with the rest in winsock2.h.
#pragma once

#include <winsock2.h>
