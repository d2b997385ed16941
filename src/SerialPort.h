#pragma once
// The RS-232 port the card is upgraded over.
#include <memory>
#include <string>

#include "platform/serialline.h"

class CSerialPort {
public:
    CSerialPort();
    virtual ~CSerialPort();

    platform::SerialLine* Open(int nPort);
    int Configure(unsigned int nBaud);
    int Write(const void* pData, int nCount);
    int Read(void* pBuffer, int nCount);
    bool Close();
    int FlushAndPurge();

    // The device a COM port number means: the profile's "Ports" section may name
    // it (COM1=/dev/ttyUSB0); otherwise COM n is /dev/ttyS(n-1).
    static std::string DevicePath(int nPort);
    // Whether the profile names the device of this port (else it is the default).
    static bool DeviceNamedInProfile(int nPort);

    int m_nComPort;     // 1 to 8; set by the dialog
    int m_nBlocksSent;  // whole blocks sent in the current serial flash
    std::unique_ptr<platform::SerialLine> m_hComm;  // null while closed
    std::string m_strDevice;        // the device of the last Open
    platform::LineError m_lastError;  // why the last Open, Configure or Write failed, or what the last Read found
};
