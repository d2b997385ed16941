/*
 * Wraps one platform serial line behind a COM port number. Open resolves the number to a device,
 * makes a line and keeps it only when opening succeeds. Configure, Write and Read forward to that
 * line and copy its lastError into m_lastError, so the caller can explain a failure after the call
 * returns. With no line held, those calls and FlushAndPurge return 0, and Close returns true.
 */
#include "SerialPort.h"

#include "platform/profile.h"

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() = default;

platform::SerialLine* CSerialPort::Open(int nPort)
{
    auto line = platform::makeSerialLine();
    m_strDevice = DevicePath(nPort);
    const bool opened = line->open(m_strDevice);
    // The error is copied even when the open fails, because the failed line is discarded on return
    // and its error would be lost with it.
    m_lastError = line->lastError();
    if (!opened)
        return nullptr;
    m_hComm = std::move(line);
    return m_hComm.get();
}

int CSerialPort::Configure(unsigned int nBaud)
{
    if (!m_hComm)
        return 0;
    const bool configured = m_hComm->configure(nBaud);
    m_lastError = m_hComm->lastError();
    return configured ? 1 : 0;
}

int CSerialPort::Write(const void* pData, int nCount)
{
    if (!m_hComm)
        return 0;
    const int nWritten = m_hComm->write(pData, nCount);
    m_lastError = m_hComm->lastError();
    return nWritten;
}

int CSerialPort::Read(void* pBuffer, int nCount)
{
    if (!m_hComm)
        return 0;
    const int nRead = m_hComm->read(pBuffer, nCount);
    m_lastError = m_hComm->lastError();
    return nRead;
}

bool CSerialPort::Close()
{
    if (!m_hComm)
        return true;
    // A line that fails to close stays held, so Close can be called again.
    if (!m_hComm->close())
        return false;
    m_hComm.reset();
    return true;
}

int CSerialPort::FlushAndPurge()
{
    if (!m_hComm)
        return 0;
    return m_hComm->drainAndPurge() ? 1 : 0;
}

namespace {
std::string DeviceInProfile(int nPort) { return platform::GetProfileString("Ports", "COM" + std::to_string(nPort)); }
}  // namespace

std::string CSerialPort::DevicePath(int nPort)
{
    std::string device = DeviceInProfile(nPort);
    if (!device.empty())
        return device;
    // Without a profile entry the number is shifted down by one: COM 1 opens /dev/ttyS0 and COM 8
    // opens /dev/ttyS7.
    return "/dev/ttyS" + std::to_string(nPort - 1);
}

bool CSerialPort::DeviceNamedInProfile(int nPort) { return !DeviceInProfile(nPort).empty(); }
